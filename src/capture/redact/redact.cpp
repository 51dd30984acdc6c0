#define PCRE2_CODE_UNIT_WIDTH 8
#include "capture/redact/redact.hpp"

#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"
#include "common/log.hpp"
#include "common/limits.hpp"

namespace tarvo::capture {

namespace {

constexpr std::string_view log_target = "tarvo_gateway::capture::redact";

// A Unicode word character (UTS #18): letters, marks, decimal digits, connector punctuation and
// the joiners. PCRE2's own \b disagrees on marks and on characters such as "²", so every word
// boundary below is written with lookarounds on this class.
#define WORD "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"
// \b where the next character is known to be a word character, and where the previous one is.
#define BOUNDARY_BEFORE_WORD "(?<!" WORD ")"
#define BOUNDARY_AFTER_WORD "(?!" WORD ")"
// \b in general.
#define BOUNDARY "(?:(?<=" WORD ")(?!" WORD ")|(?<!" WORD ")(?=" WORD "))"
// Every Unicode decimal digit lies in these ranges: ASCII, and the code points whose UTF-8 lead
// byte is one that some decimal digit has (D9 DB DF E0 E1 EA EF F0-F4). A lookahead on them in
// front of a leading \d lets PCRE2 skip ahead by lead byte, which a \d alone (under Unicode
// rules) does not allow; it never rejects a digit, so the matches are the same.
#define DIGIT_RANGES                                                         \
  "0-9\\x{640}-\\x{67F}\\x{6C0}-\\x{6FF}\\x{7C0}-\\x{7FF}\\x{800}-\\x{1FFF}" \
  "\\x{A000}-\\x{AFFF}\\x{F000}-\\x{10FFFF}"
#define DIGIT_AHEAD "(?=[" DIGIT_RANGES "])"

// The patterns, each written so that matching stays linear on any input while giving exactly
// the matches of its plain form (shown above each). Possessive runs are used only where the
// character after the run can never be one of the run's own; (*SKIP) only where every later
// start inside the skipped run would reach the same failing remainder; (*COMMIT) only where a
// failure proves that no later start can match.

// \b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b
constexpr std::string_view email_source =
    "(?:" BOUNDARY_BEFORE_WORD "(?=[A-Za-z0-9_])|(?<=" WORD
    ")(?=[.%+\\-]))"
    "[A-Za-z0-9._%+\\-]++(*SKIP)@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}" BOUNDARY_AFTER_WORD;

// \b(?:\d[ \-]?){13,19}\b
constexpr std::string_view card_source =
    DIGIT_AHEAD BOUNDARY_BEFORE_WORD "(?:\\d[ \\-]?){13,19}" BOUNDARY;

// \b\d{3}-\d{2}-\d{4}\b
constexpr std::string_view ssn_source =
    DIGIT_AHEAD BOUNDARY_BEFORE_WORD "\\d{3}-\\d{2}-\\d{4}" BOUNDARY_AFTER_WORD;

// (?:\+\d{1,3}[ .\-]?)?\(?\d{3}\)?[ .\-]\d{3}[ .\-]\d{4}\b  (no boundary at its start)
constexpr std::string_view phone_source =
    "(?=[+(" DIGIT_RANGES
    "])"
    "(?:\\+\\d{1,3}[ .\\-]?)?\\(?\\d{3}\\)?[ .\\-]\\d{3}[ .\\-]\\d{4}" BOUNDARY_AFTER_WORD;

// \b(?:sk-...|sk_live_...|xox?-...|gh?_...|AKIA...|AIza...)\b, alternatives in this order:
// OpenAI secret keys, Stripe live secret keys, Slack tokens, GitHub tokens, AWS access key
// IDs, Google API keys.
constexpr std::string_view secret_source = BOUNDARY_BEFORE_WORD
    "(?:sk-[A-Za-z0-9_\\-]{16,}"
    "|sk_live_[A-Za-z0-9]{16,}+"
    "|xox[baprs]-[A-Za-z0-9\\-]{10,}"
    "|gh[pousr]_[A-Za-z0-9]{20,}+"
    "|AKIA[0-9A-Z]{16}"
    "|AIza[0-9A-Za-z_\\-]{20,})" BOUNDARY;

// \beyJ[A-Za-z0-9_\-]+\.eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\b
constexpr std::string_view jwt_source = BOUNDARY_BEFORE_WORD
    "eyJ[A-Za-z0-9_\\-]++(*SKIP)\\.eyJ[A-Za-z0-9_\\-]++\\.[A-Za-z0-9_\\-]+" BOUNDARY;

// \b(?:\d{1,3}\.){3}\d{1,3}\b
constexpr std::string_view ip_source =
    DIGIT_AHEAD BOUNDARY_BEFORE_WORD "(?:\\d{1,3}\\.){3}\\d{1,3}" BOUNDARY_AFTER_WORD;

// A PEM block whose labels end in PRIVATE KEY: the begin boundary, the fewest characters
// possible (line breaks included), the first end boundary after it. Once a begin boundary has
// matched, a missing end boundary means none follows any later begin boundary either.
#define PEM_BOUNDARY(word) "-----" word " [A-Z ]*PRIVATE KEY-----"
constexpr std::string_view private_key_source =
    PEM_BOUNDARY("BEGIN") "(*COMMIT)(?s:.*?)" PEM_BOUNDARY("END");

#undef PEM_BOUNDARY
#undef DIGIT_AHEAD
#undef DIGIT_RANGES
#undef BOUNDARY
#undef BOUNDARY_AFTER_WORD
#undef BOUNDARY_BEFORE_WORD
#undef WORD

constexpr std::string_view fallback_source = "\\z\\A";

struct KindInfo {
  std::string_view name;
  std::string_view token;
  std::string_view source;
};

constexpr std::array<KindInfo, kind_count> kinds = {{
    {"email", "<EMAIL>", email_source},
    {"card_number", "<CARD>", card_source},
    {"ssn", "<SSN>", ssn_source},
    {"phone", "<PHONE>", phone_source},
    {"secret", "<SECRET>", secret_source},
    {"jwt", "<JWT>", jwt_source},
    {"ip_address", "<IP>", ip_source},
    {"private_key", "<PRIVATE_KEY>", private_key_source},
}};

const KindInfo& info(Kind kind) {
  return kinds[static_cast<std::size_t>(kind)];
}

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  int n = pcre2_get_error_message(code, buf.data(), buf.size());
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return {reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n)};
}

// Per-thread scratch space for searches: match data for the overall match, and a match
// context with its own JIT stack and no match limit (the patterns bound the work themselves).
class Scratch {
 public:
  Scratch()
      : data_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        jit_stack_(pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr)) {
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_, std::numeric_limits<std::uint32_t>::max());
      pcre2_set_depth_limit(context_, std::numeric_limits<std::uint32_t>::max());
      if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
    }
  }
  ~Scratch() {
    pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] bool usable() const { return data_ != nullptr && context_ != nullptr; }
  pcre2_match_data* data() { return data_; }
  pcre2_match_context* context() { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* jit_stack_;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  return info(kind).name;
}
std::string_view kind_token(Kind kind) {
  return info(kind).token;
}
std::string_view pattern_source(Kind kind) {
  return info(kind).source;
}

void Report::add(Kind kind, std::uint64_t n) {
  if (n == 0) return;
  auto& count = counts[kind];
  count = count > std::numeric_limits<std::uint64_t>::max() - n
              ? std::numeric_limits<std::uint64_t>::max()
              : count + n;
}

Report& Report::operator+=(const Report& other) {
  for (const auto& [kind, n] : other.counts) add(kind, n);
  return *this;
}

std::uint64_t Report::total() const {
  std::uint64_t sum = 0;
  for (const auto& [kind, n] : counts) {
    sum = sum > std::numeric_limits<std::uint64_t>::max() - n
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + n;
  }
  return sum;
}

void Report::append_json(std::string& out) const {
  out += "{\"counts\":{";
  bool first = true;
  for (const auto& [kind, n] : counts) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += kind_name(kind);  // plain ASCII names
    out += "\":";
    out += std::to_string(n);
  }
  out += "}}";
}

std::string Refused::message() const {
  if (!engine_error.empty()) {
    return "redaction failed on a text of " + std::to_string(length) + " bytes (" + engine_error +
           "); capture dropped";
  }
  return "text is " + std::to_string(length) + " bytes, above the " +
         std::to_string(limits::redact_scan_limit) + " scan limit; capture dropped";
}

Pattern::~Pattern() {
  pcre2_code_free(code_);
}

Result<std::optional<Pattern::Match>, std::string> Pattern::find(std::string_view subject,
                                                                 std::size_t from) const {
  Scratch& s = scratch();
  if (!s.usable()) return Err{std::string("out of memory for match data")};
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc =
      pcre2_match(code_, bytes, subject.size(), from, PCRE2_NO_UTF_CHECK, s.data(), s.context());
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
    // A JIT stack that ran out (not expected): the interpreter keeps its frames on the heap.
    rc = pcre2_match(code_, bytes, subject.size(), from, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT,
                     s.data(), s.context());
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
  if (rc < 0) return Err{pcre2_message(rc)};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data());
  return std::optional<Match>{Match{ovector[0], ovector[1]}};
}

Pattern re(std::string_view source) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                       PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (compiled == nullptr) {
    log::error(log_target, "redaction pattern failed to compile",
               {{"pattern", source}, {"error", pcre2_message(code)}});
    compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(fallback_source.data()), fallback_source.size(),
                      PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  }
  // Without JIT (no executable memory) the interpreter runs the same patterns, slower.
  if (compiled != nullptr) pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  return Pattern(compiled);
}

Patterns::Patterns()
    : by_kind_{re(email_source),  re(card_source), re(ssn_source), re(phone_source),
               re(secret_source), re(jwt_source),  re(ip_source),  re(private_key_source)} {}

const Patterns& patterns() {
  static const Patterns built;
  return built;
}

bool luhn_card(std::string_view match) {
  std::array<int, 19> digits{};
  std::size_t n = 0;
  for (char c : match) {
    if (c < '0' || c > '9') continue;
    if (n == digits.size()) return false;
    digits[n++] = c - '0';
  }
  if (n < 13) return false;
  int sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    int d = digits[n - 1 - k];
    if (k % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

Result<std::uint64_t, std::string> redact_pass(Kind kind, std::string& text, Report& report) {
  const Pattern& pattern = patterns()[kind];
  const std::string_view token = kind_token(kind);
  const std::string_view in = text;
  std::string out;
  std::size_t copied = 0;  // in[0, copied) is already in out
  std::size_t from = 0;
  std::uint64_t replaced = 0;
  while (from <= in.size()) {
    auto found = pattern.find(in, from);
    if (!found) return Err{std::move(found).error()};
    if (!found->has_value()) break;
    const Pattern::Match m = **found;
    if (m.end == m.begin) {
      // Only the fallback of a pattern that failed to compile matches empty: it redacts nothing.
      if (m.end >= in.size()) break;
      from = m.end + std::max<std::size_t>(1, utf8::sequence_length(in, m.end));
      continue;
    }
    from = m.end;
    if (kind == Kind::card_number && !luhn_card(in.substr(m.begin, m.end - m.begin))) continue;
    if (replaced == 0) out.reserve(in.size());
    out.append(in.substr(copied, m.begin - copied));
    out.append(token);
    copied = m.end;
    ++replaced;
  }
  if (replaced == 0) return replaced;
  out.append(in.substr(copied));
  text = std::move(out);
  report.add(kind, replaced);
  return replaced;
}

namespace {

// What some patterns cannot match without, taken in one look over a text: counts of characters
// and whether each literal that a pattern starts with occurs. Replacement tokens hold none of
// these characters and create no literal (their '<' and '>' part the text around them), so the
// census of a text bounds those of every later pass's input.
struct Census {
  std::size_t ascii_digits = 0;
  std::size_t dots = 0;
  bool non_ascii = false;  // a non-ASCII decimal digit may be among these bytes
  bool at = false;
  bool hyphen = false;
  bool pem_begin = false;      // "-----BEGIN "
  bool jwt_start = false;      // "eyJ"
  bool secret_prefix = false;  // "sk-", "sk_live_", "xox", "gh[pousr]_", "AKIA" or "AIza"

  explicit Census(std::string_view text) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time, with the bytes one further on beside them: the pairs that begin
    // a literal ("--", "ey", "sk", "xo", "gh", "AK", "AI") are looked at more closely.
    const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Digits and dots are counted per byte lane (a match subtracts -1), and the lanes are
    // summed before any can pass 255.
    __m128i digit_lanes = _mm_setzero_si128();
    __m128i dot_lanes = _mm_setzero_si128();
    std::size_t steps = 0;
    const auto sum_lanes = [&] {
      const auto sum = [](__m128i lanes) {
        const __m128i halves = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(halves, halves)));
      };
      ascii_digits += sum(digit_lanes);
      dots += sum(dot_lanes);
      digit_lanes = _mm_setzero_si128();
      dot_lanes = _mm_setzero_si128();
      steps = 0;
    };
    for (; i + 17 <= text.size(); i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
      const __m128i digit_offset = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      const __m128i digit =
          _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, _mm_set1_epi8(9)), digit_offset);
      const __m128i dash = eq(v, '-');
      digit_lanes = _mm_sub_epi8(digit_lanes, digit);
      dot_lanes = _mm_sub_epi8(dot_lanes, eq(v, '.'));
      if (++steps == 255) sum_lanes();
      non_ascii = non_ascii || mask(v) != 0;
      at = at || mask(eq(v, '@')) != 0;
      hyphen = hyphen || mask(dash) != 0;
      if (pem_begin && jwt_start && secret_prefix) continue;
      __m128i pairs = _mm_and_si128(dash, eq(next, '-'));
      pairs = _mm_or_si128(pairs, _mm_and_si128(eq(v, 'e'), eq(next, 'y')));
      pairs = _mm_or_si128(pairs, _mm_and_si128(eq(v, 's'), eq(next, 'k')));
      pairs = _mm_or_si128(pairs, _mm_and_si128(eq(v, 'x'), eq(next, 'o')));
      pairs = _mm_or_si128(pairs, _mm_and_si128(eq(v, 'g'), eq(next, 'h')));
      pairs = _mm_or_si128(
          pairs, _mm_and_si128(eq(v, 'A'), _mm_or_si128(eq(next, 'K'), eq(next, 'I'))));
      for (unsigned m = mask(pairs); m != 0; m &= m - 1) {
        look_at(text.substr(i + static_cast<std::size_t>(std::countr_zero(m))));
      }
    }
    sum_lanes();
#endif
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      ascii_digits += c >= '0' && c <= '9';
      dots += c == '.';
      non_ascii = non_ascii || c >= 0x80;
      at = at || c == '@';
      hyphen = hyphen || c == '-';
      look_at(text.substr(i));
    }
  }

  // At least n decimal digits, as far as the bytes tell.
  [[nodiscard]] bool digits(std::size_t n) const { return non_ascii || ascii_digits >= n; }

 private:
#ifdef __SSE2__
  static unsigned mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

  // Notes the literal that `rest` begins with, if any.
  void look_at(std::string_view rest) {
    switch (rest.front()) {
      case '-':
        pem_begin = pem_begin || rest.starts_with("-----BEGIN ");
        break;
      case 'e':
        jwt_start = jwt_start || rest.starts_with("eyJ");
        break;
      case 's':
        secret_prefix = secret_prefix || rest.starts_with("sk-") || rest.starts_with("sk_live_");
        break;
      case 'x':
        secret_prefix = secret_prefix || rest.starts_with("xox");
        break;
      case 'g':
        secret_prefix = secret_prefix || (rest.size() >= 4 && rest[1] == 'h' && rest[3] == '_' &&
                                          std::string_view("pousr").find(rest[2]) !=
                                              std::string_view::npos);
        break;
      case 'A':
        secret_prefix = secret_prefix || rest.starts_with("AKIA") || rest.starts_with("AIza");
        break;
      default:
        break;
    }
  }
};

// False when `kind`'s pattern cannot match a text of this census: the pass would find nothing,
// so it is skipped. Every condition is something each of its matches contains (a literal, or
// as many digits).
bool may_match(Kind kind, const Census& census) {
  switch (kind) {
    case Kind::private_key:
      return census.pem_begin;
    case Kind::jwt:
      return census.jwt_start;
    case Kind::secret:
      return census.secret_prefix;
    case Kind::email:
      return census.at && census.dots >= 1;
    case Kind::ssn:
      return census.hyphen && census.digits(9);
    case Kind::card_number:
      return census.digits(13);
    case Kind::phone:
      return census.digits(10);
    case Kind::ip_address:
      return census.dots >= 3 && census.digits(4);
  }
  return true;
}

// `text` with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string replace_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8::sequence_length(text, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string well_formed_utf8(std::string_view text) {
  if (utf8::valid(text)) return std::string(text);
  return replace_ill_formed(text);
}

Result<std::optional<Redacted>, Refused> redact_changed(std::string_view text) {
  if (text.size() > limits::redact_scan_limit) return Err{Refused{text.size(), {}}};
  (void)patterns();
  // Bytes that are not UTF-8 are non-ASCII, and the literals and counted characters are ASCII:
  // the census of the text as given is that of its well-formed form.
  const Census census(text);
  const bool well_formed = !census.non_ascii || utf8::valid(text);
  const bool any_pass = std::any_of(pass_order.begin(), pass_order.end(),
                                    [&](Kind kind) { return may_match(kind, census); });
  if (well_formed && !any_pass) return std::optional<Redacted>{};
  Redacted result;
  result.text = well_formed ? std::string(text) : replace_ill_formed(text);
  for (Kind kind : pass_order) {
    if (!may_match(kind, census)) continue;
    auto pass = redact_pass(kind, result.text, result.report);
    if (!pass) return Err{Refused{text.size(), std::move(pass).error()}};
  }
  // A replacement always changes the text (no pattern matches its own token).
  if (well_formed && result.report.counts.empty()) return std::optional<Redacted>{};
  return std::optional<Redacted>{std::move(result)};
}

Result<Redacted, Refused> redact(std::string_view text) {
  auto changed = redact_changed(text);
  if (!changed) return Err{std::move(changed).error()};
  if (*changed) return std::move(**changed);
  return Redacted{std::string(text), {}};
}

}  // namespace tarvo::capture
