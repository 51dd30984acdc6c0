#pragma once
// Redaction: personal data and credentials in one text become fixed tokens before anything of
// an exchange reaches the capture log, and every replacement is counted by kind.
//
//   auto r = capture::redact(text);          // Result<Redacted, Refused>
//   if (!r) drop the capture (r.error().message() says why);
//   else store r->text and r->report.
//
// Eight patterns, compiled once per process (`patterns()`, JIT when available), run one after
// another over the whole text in `pass_order`: private_key, jwt, secret, email, ssn,
// card_number, phone, ip_address; each pass sees the previous one's output. One look over the
// text first tells which passes could match at all (a literal or enough digits that every match
// holds); the others are skipped. Card numbers must
// also pass the Luhn check. \d, \s and word boundaries are Unicode-aware (word characters as in
// UTS #18). Texts above limits::redact_scan_limit bytes are refused. Bytes that are not UTF-8
// become U+FFFD before scanning, one for each byte. Every pattern runs in time linear in the text.
//
// Thread-safe: the patterns are shared read-only, per-search scratch state is per thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

typedef struct pcre2_real_code_8 pcre2_code_8;  // NOLINT(modernize-use-using): PCRE2's own name

namespace tarvo::capture {

// The kinds of redacted data; this order also orders the counts of a report.
enum class Kind : std::uint8_t {
  email,
  card_number,
  ssn,
  phone,
  secret,
  jwt,
  ip_address,
  private_key,
};
inline constexpr std::size_t kind_count = 8;

// "email", "card_number", ... (the JSON name).
[[nodiscard]] std::string_view kind_name(Kind kind);
// "<EMAIL>", "<CARD>", ... (the replacement; no token holds a digit).
[[nodiscard]] std::string_view kind_token(Kind kind);

// The order in which the passes run; earlier passes win overlaps.
inline constexpr std::array<Kind, kind_count> pass_order = {
    Kind::private_key, Kind::jwt,         Kind::secret, Kind::email,
    Kind::ssn,         Kind::card_number, Kind::phone,  Kind::ip_address,
};

// Replacements counted by kind. A kind is present only once it has a replacement.
struct Report {
  std::map<Kind, std::uint64_t> counts;

  // Adds `n` replacements of `kind` (none when n is 0); counts saturate.
  void add(Kind kind, std::uint64_t n);
  Report& operator+=(const Report& other);
  [[nodiscard]] std::uint64_t total() const;
  // Appends {"counts":{"email":2,"card_number":1}}: the kinds present, in Kind order.
  void append_json(std::string& out) const;
  bool operator==(const Report&) const = default;
};

// A text that redaction would not scan; the capture holding it is dropped.
struct Refused {
  std::size_t length = 0;    // of the text, in bytes
  std::string engine_error;  // empty for the scan limit; else why the matcher gave up

  [[nodiscard]] std::string message() const;
  bool operator==(const Refused&) const = default;
};

struct Redacted {
  std::string text;
  Report report;
};

// One compiled pattern. Holds the JIT-compiled code when JIT is available.
class Pattern {
 public:
  struct Match {
    std::size_t begin;
    std::size_t end;
  };

  explicit Pattern(pcre2_code_8* code) : code_(code) {}
  Pattern(Pattern&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }
  Pattern& operator=(Pattern&&) = delete;
  Pattern(const Pattern&) = delete;
  ~Pattern();

  // The leftmost match starting at or after `from`; the whole `subject` is context for the
  // lookarounds. `subject` must be valid UTF-8 (it is not checked again). A matcher failure
  // (never expected with these patterns) comes back as its message.
  [[nodiscard]] Result<std::optional<Match>, std::string> find(std::string_view subject,
                                                               std::size_t from) const;

 private:
  pcre2_code_8* code_;
};

// Compiles `source` (UTF, Unicode properties). A source that does not compile is logged as an
// ERROR and replaced by "\z\A", which can match only an empty text.
[[nodiscard]] Pattern re(std::string_view source);

// The eight patterns, one per kind.
class Patterns {
 public:
  Patterns();
  [[nodiscard]] const Pattern& operator[](Kind kind) const {
    return by_kind_[static_cast<std::size_t>(kind)];
  }

 private:
  std::array<Pattern, kind_count> by_kind_;
};

// The pattern text of each kind, as compiled.
[[nodiscard]] std::string_view pattern_source(Kind kind);

// The process-wide patterns, built by the first caller (others wait) and never rebuilt.
[[nodiscard]] const Patterns& patterns();

// `text` with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD:
// what redaction scans.
[[nodiscard]] std::string well_formed_utf8(std::string_view text);

// Redacts `text`, which it never changes.
[[nodiscard]] Result<Redacted, Refused> redact(std::string_view text);

// The same, but nullopt when the redaction is `text` itself with an empty report (most texts),
// so that the caller keeps what it has instead of a copy.
[[nodiscard]] Result<std::optional<Redacted>, Refused> redact_changed(std::string_view text);

// One pass over a valid UTF-8 `text`, in place: every successive non-overlapping match of
// `kind`'s pattern (for card_number, only those whose digits pass the Luhn check) becomes the
// kind's token and is counted in `report`. An empty match is never replaced. Returns the
// number of replacements, or the matcher's failure (the text is then unchanged).
[[nodiscard]] Result<std::uint64_t, std::string> redact_pass(Kind kind, std::string& text,
                                                             Report& report);

// True when the ASCII digits of `match` are 13 to 19 and pass the Luhn check.
[[nodiscard]] bool luhn_card(std::string_view match);

}  // namespace tarvo::capture
