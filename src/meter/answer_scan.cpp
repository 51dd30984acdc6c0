#include "meter/answer_scan.hpp"

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/utf8.hpp"

namespace tarvo::meter {
namespace {

// What the value about to be read is to the meter.
enum class Slot : std::uint8_t { none, usage, prompt, completion, choices, choice, delta, content };
// What an open container is to the meter.
enum class Role : std::uint8_t { other, root, usage, choices, choice, delta };
// The kind of value that begins.
enum class Kind : std::uint8_t { object, array, count, text, other };

// Follows the parse and keeps the facts: "usage" → "prompt_tokens"/"completion_tokens", and
// "choices" → each → "delta" → "content". A value replaces what an earlier member with the
// same key found, so the last member counts, as in a parsed document.
class Facts {
 public:
  // A value begins: a container opens, or a scalar is read whole.
  void value(Kind kind, std::uint64_t count = 0) {
    if (depth_ == 0) {
      open(Role::root);
      return;
    }
    Role opened = Role::other;
    switch (slot_) {
      case Slot::usage:
        found_.usage.reset();
        if (kind == Kind::object) {
          prompt_.reset();
          completion_.reset();
          opened = Role::usage;
        }
        break;
      case Slot::prompt:
        prompt_ = kind == Kind::count ? std::optional(count) : std::nullopt;
        break;
      case Slot::completion:
        completion_ = kind == Kind::count ? std::optional(count) : std::nullopt;
        break;
      case Slot::choices:
        found_.text_chunk = false;
        if (kind == Kind::array) opened = Role::choices;
        break;
      case Slot::choice:
        if (kind == Kind::object) {
          delta_ok_ = false;
          opened = Role::choice;
        }
        break;
      case Slot::delta:
        delta_ok_ = false;
        if (kind == Kind::object) {
          content_ok_ = false;
          opened = Role::delta;
        }
        break;
      case Slot::content:
        content_ok_ = kind == Kind::text;
        break;
      case Slot::none:
        break;
    }
    if (kind == Kind::object || kind == Kind::array) {
      open(opened);
    } else {
      slot_ = next_slot();
    }
  }

  // A member's key, compared as decoded text.
  void key(std::string_view k) {
    slot_ = Slot::none;
    switch (role()) {
      case Role::root:
        if (k == "usage") slot_ = Slot::usage;
        if (k == "choices") slot_ = Slot::choices;
        break;
      case Role::usage:
        if (k == "prompt_tokens") slot_ = Slot::prompt;
        if (k == "completion_tokens") slot_ = Slot::completion;
        break;
      case Role::choice:
        if (k == "delta") slot_ = Slot::delta;
        break;
      case Role::delta:
        if (k == "content") slot_ = Slot::content;
        break;
      default:
        break;
    }
  }

  // The innermost open container closes.
  void close() {
    switch (role()) {
      case Role::usage:
        if (prompt_ && completion_) found_.usage = Reported{*prompt_, *completion_};
        break;
      case Role::delta:
        delta_ok_ = content_ok_;
        break;
      case Role::choice:
        if (delta_ok_) found_.text_chunk = true;
        break;
      default:
        break;
    }
    --depth_;
    slot_ = next_slot();
  }

  [[nodiscard]] const AnswerFacts& found() const { return found_; }

 private:
  // Deepest container that can matter: root → "choices" → choice → "delta".
  static constexpr std::size_t tracked_depth = 4;

  [[nodiscard]] Role role() const { return depth_ <= tracked_depth ? roles_[depth_] : Role::other; }
  // Every element of "choices" is a choice; a member's slot is set by its key.
  [[nodiscard]] Slot next_slot() const {
    return role() == Role::choices ? Slot::choice : Slot::none;
  }
  void open(Role r) {
    ++depth_;
    if (depth_ <= tracked_depth) roles_[depth_] = r;
    slot_ = next_slot();
  }

  AnswerFacts found_;
  std::size_t depth_ = 0;
  std::array<Role, tracked_depth + 1> roles_{};
  Slot slot_ = Slot::none;
  std::optional<std::uint64_t> prompt_;
  std::optional<std::uint64_t> completion_;
  bool delta_ok_ = false;    // the open choice's last "delta" holds text
  bool content_ok_ = false;  // the open delta's last "content" is a non-empty string
};

// Bytes that end a plain run inside a string: quote, backslash, controls and non-ASCII.
constexpr std::array<bool, 256> string_stop = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at the front of `s`; -1 when there are not.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A validated key body with its escapes decoded, enough to compare with ASCII names: an
// escaped character beyond ASCII becomes a byte that no name holds.
std::string decode_key(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out.push_back(body[i++]);
      continue;
    }
    const char e = body[i + 1];
    if (e == 'u') {
      const int cp = hex4(body.substr(i + 2));
      out.push_back(cp < 0x80 ? static_cast<char>(cp) : '\x80');
      // A high surrogate is always followed by its low half, which is part of the character.
      i += (cp >= 0xD800 && cp <= 0xDBFF) ? 12 : 6;
      continue;
    }
    // The one-letter escapes that stand for control characters; '"', '\\' and '/' stand for
    // themselves.
    constexpr std::string_view controls = "b\bf\fn\nr\rt\t";
    const std::size_t at = controls.find(e);
    out.push_back(at == std::string_view::npos ? e : controls[at + 1]);
    i += 2;
  }
  return out;
}

// Whether a number literal's value is a finite double, read as in the "C" locale.
bool finite_number(std::string_view literal) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(literal);
  return std::isfinite(strtod_l(text.c_str(), nullptr, c_locale));
}

// One pass over a JSON text that validates it and tells Facts what it meets.
class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<AnswerFacts> run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // byte order mark
    skip_ws();
    // A text that is not an object gives nothing, valid or not.
    if (!at('{')) return std::nullopt;
    while (true) {
      if (!read_value()) return std::nullopt;
      // After a value: closings and separators, up to the start of the next value.
      while (true) {
        skip_ws();
        if (stack_.empty()) {
          if (p_ != end_) return std::nullopt;
          return facts_.found();
        }
        if (p_ == end_) return std::nullopt;
        const char c = *p_++;
        if (c == ',') {
          skip_ws();
          if (stack_.back() == '{' && !member_key()) return std::nullopt;
          break;
        }
        if (c != (stack_.back() == '{' ? '}' : ']')) return std::nullopt;
        stack_.pop_back();
        facts_.close();
      }
    }
  }

 private:
  [[nodiscard]] bool at(char c) const { return p_ < end_ && *p_ == c; }
  [[nodiscard]] std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads a scalar whole, or opens a container and reads up to its first value (an empty one
  // is closed at once). False when the text is not JSON.
  bool read_value() {
    while (true) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        stack_.push_back(c);
        facts_.value(c == '{' ? Kind::object : Kind::array);
        skip_ws();
        if (at(c == '{' ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          facts_.close();
          return true;
        }
        if (c == '{' && !member_key()) return false;
        continue;
      }
      if (c == '"') {
        ++p_;
        std::string_view body;
        bool escaped = false;
        if (!string(body, escaped)) return false;
        facts_.value(body.empty() ? Kind::other : Kind::text);
        return true;
      }
      if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
        if (!rest().starts_with(word)) return false;
        p_ += word.size();
        facts_.value(Kind::other);
        return true;
      }
      return number();
    }
  }

  // At the opening quote of a key: reads it, the colon and the white space after it.
  bool member_key() {
    if (!at('"')) return false;
    ++p_;
    std::string_view body;
    bool escaped = false;
    if (!string(body, escaped)) return false;
    if (escaped) {
      facts_.key(decode_key(body));
    } else {
      facts_.key(body);
    }
    skip_ws();
    if (!at(':')) return false;
    ++p_;
    skip_ws();
    return true;
  }

  // Just past an opening quote: validates the string up to and past its closing quote.
  // `body` receives the bytes between the quotes, `escaped` whether any is an escape.
  bool string(std::string_view& body, bool& escaped) {
    const char* start = p_;
    while (true) {
      while (p_ < end_ && !string_stop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        body = {start, static_cast<std::size_t>(p_ - start)};
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
        continue;
      }
      const std::size_t len = utf8::sequence_length(rest(), 0);
      if (len == 0) return false;
      p_ += len;
    }
  }

  // At a backslash inside a string. A \u escape of a surrogate must pair a high half with a
  // low half.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    if (e != 'u') return std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0';
    const int cp = hex4(rest());
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    p_ += 4;
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    if (!rest().starts_with("\\u")) return false;
    const int low = hex4(rest().substr(2));
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    return true;
  }

  // A number: "-"? int frac? exp?. An integer from 0 to 2^64-1 (or "-0") is a count; any
  // other number is valid when it is a finite double.
  bool number() {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const auto int_digits = static_cast<std::size_t>(p_ - digits);
    bool integer = true;
    if (at('.')) {
      ++p_;
      if (!(p_ < end_ && is_digit(*p_))) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!(p_ < end_ && is_digit(*p_))) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* d = digits; d < p_ && fits; ++d) {
        fits = !__builtin_mul_overflow(v, 10U, &v) &&
               !__builtin_add_overflow(v, static_cast<std::uint64_t>(*d - '0'), &v);
      }
      if (fits && (!negative || v == 0)) {
        facts_.value(Kind::count, v);
        return true;
      }
      facts_.value(Kind::other);
      // Past 64 bits an integer is read as a double, which overflows only past ~309 digits.
      return int_digits <= 300 || finite_number({start, static_cast<std::size_t>(p_ - start)});
    }
    facts_.value(Kind::other);
    return finite_number({start, static_cast<std::size_t>(p_ - start)});
  }

  const char* p_;
  const char* end_;
  std::string stack_;  // '{' or '[' for each open container
  Facts facts_;
};

}  // namespace

std::optional<AnswerFacts> scan_answer(std::string_view text) {
  return Parser(text).run();
}

}  // namespace tarvo::meter
