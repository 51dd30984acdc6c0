#pragma once
// One pass over a JSON text that validates all of it and tells a handler what it meets, without
// building a document: for readers that want a few members of a large answer.
//
// It accepts what the JSON library's strict parse accepts: RFC 8259 with UTF-8 checked in
// strings, paired surrogate escapes, numbers that are finite doubles, a leading byte order mark,
// and nothing but white space after the value; except that a raw NUL byte is refused wherever it
// stands (the library stops reading at one). Containers nest without limit; the scanner keeps
// one byte per level.
//
// The handler's calls, in the text's order:
//   value(Kind, const Scalar&)  a value begins: a container opens, or a scalar was read whole
//   key(std::string_view)       an object member's key, decoded
//   close()                     the innermost open container closes
// A handler may see calls for a text that turns out not to be JSON: the result says which.

#include <locale.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvo::json {

enum class Kind : std::uint8_t {
  object,
  array,
  count,   // an integer from 0 to 2^64-1 (or "-0"): `Scalar::count`
  string,   // `Scalar::body`, still escaped
  boolean,  // true or false: `Scalar::truth`
  other,    // null, any other number (its literal in `Scalar::body`)
};

struct Scalar {
  std::uint64_t count = 0;
  std::string_view body;  // a string's bytes between the quotes, or a number's literal
  bool escaped = false;   // whether `body` holds an escape (else it is the text itself)
  bool truth = false;     // a boolean's value
};

namespace detail {

// Bytes that end a plain run inside a string: quote, backslash, controls and non-ASCII.
constexpr std::array<bool, 256> string_stop = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// The bytes of `w` (eight bytes as loaded from memory) that end a plain run, as a mask: the
// lowest set bit is in the first such byte (a bit above it may be set for a byte that is not).
inline std::uint64_t string_stops_in(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = ones * 0x80;
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
  return (w & highs) | below(w, 0x20) | below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1);
}

// The first byte from `p` on that ends a plain run, or `end`: sixteen bytes at a time with SSE2
// (every x86-64 has it), then eight at a time while they are plain (on a little-endian machine,
// where the first byte loaded is the lowest), then byte by byte.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes from 0x80 up are negative, so "below a space" takes the controls
    // and the non-ASCII bytes at once.
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                    _mm_cmpeq_epi8(v, backslash)));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops)); mask != 0) {
      return p + std::countr_zero(mask);
    }
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, sizeof w);
      if (const std::uint64_t stops = string_stops_in(w); stops != 0) {
        return p + std::countr_zero(stops) / 8;
      }
      p += 8;
    }
  }
  while (p < end && !string_stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at the front of `s`; -1 when there are not.
inline int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether a number literal's value is a finite double, read as in the "C" locale.
inline bool finite_number(std::string_view literal) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod wants a terminated text: a short literal is copied on the stack.
  std::array<char, 64> near{};
  if (literal.size() < near.size()) {
    std::memcpy(near.data(), literal.data(), literal.size());
    return std::isfinite(strtod_l(near.data(), nullptr, c_locale));
  }
  const std::string text(literal);
  return std::isfinite(strtod_l(text.c_str(), nullptr, c_locale));
}

// The one-letter escapes that stand for control characters; '"', '\\' and '/' stand for
// themselves.
inline char one_letter_escape(char e) {
  constexpr std::string_view controls = "b\bf\fn\nr\rt\t";
  const std::size_t at = controls.find(e);
  return at == std::string_view::npos ? e : controls[at + 1];
}

// The open containers' brackets, innermost last: the first levels in place (no allocation, no
// call), deeper ones in a string, so nesting has no limit.
class Nesting {
 public:
  void push(char bracket) {
    if (depth_ < near_.size()) {
      near_[depth_] = bracket;
    } else {
      deep_.push_back(bracket);
    }
    ++depth_;
  }
  void pop() {
    --depth_;
    if (depth_ >= near_.size()) deep_.pop_back();
  }
  [[nodiscard]] char back() const {
    return depth_ <= near_.size() ? near_[depth_ - 1] : deep_.back();
  }
  [[nodiscard]] bool empty() const { return depth_ == 0; }

 private:
  std::array<char, 32> near_{};
  std::string deep_;
  std::size_t depth_ = 0;
};

}  // namespace detail

// Whether a key is the literal `name`: the length and the first and last bytes turn most keys
// away before the bytes are compared.
template <std::size_t N>
[[gnu::always_inline]] inline bool key_is(std::string_view key, const char (&name)[N]) {
  static_assert(N > 1);
  return key.size() == N - 1 && key.front() == name[0] && key.back() == name[N - 2] &&
         std::memcmp(key.data(), name, N - 1) == 0;
}

// A validated string body as the text it stands for (UTF-8).
inline std::string decode_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t plain = body.find('\\', i);
    out.append(body.substr(i, plain - i));
    if (plain == std::string_view::npos) break;
    i = plain;
    const char e = body[i + 1];
    if (e != 'u') {
      out.push_back(detail::one_letter_escape(e));
      i += 2;
      continue;
    }
    auto cp = static_cast<std::uint32_t>(detail::hex4(body.substr(i + 2)));
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const auto low = static_cast<std::uint32_t>(detail::hex4(body.substr(i + 2)));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Scans `text` whose value must be an object. False when it is not JSON or its value is not an
// object (the handler then has seen nothing, or calls that no longer count).
template <class Handler>
class ObjectScanner {
 public:
  ObjectScanner(std::string_view text, Handler& handler)
      : p_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

  // Where the scan stands in the text: inside a handler's call, just past the bracket of a
  // container that opens or closes, or just past a scalar that was read.
  [[nodiscard]] const char* position() const { return p_; }

  bool run() {
    // The reading point lives in a local, which stays in a register whatever the handler
    // writes; `p_` is brought up to it just before each handler call, for position().
    const char* p = p_;
    const char* const end = end_;
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;  // byte order mark
    p = skip_ws(p, end);
    // A text that is not an object gives nothing, valid or not.
    if (p == end || *p != '{') return false;
    while (true) {
      if (!read_value(p, end)) return false;
      // After a value: closings and separators, up to the start of the next value. White
      // space is met here and in read_value/member_key as one more byte to pass, so compact
      // text never pays for a look at it.
      while (true) {
        if (stack_.empty()) {
          p = skip_ws(p, end);
          p_ = p;
          return p == end;
        }
        if (p == end) return false;
        const char c = *p++;
        const bool in_object = stack_.back() == '{';
        if (c == ',') {
          if (in_object && !member_key(p, end)) return false;
          break;
        }
        if (c == (in_object ? '}' : ']')) {
          stack_.pop();
          p_ = p;
          handler_.close();
          continue;
        }
        if (!detail::is_ws(c)) return false;
      }
    }
  }

 private:
  [[gnu::always_inline]] static const char* skip_ws(const char* p, const char* end) {
    // Most calls stand on a byte above the space: one compare sends them back.
    while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      ++p;
    }
    return p;
  }

  // Reads a scalar whole, or opens a container and reads up to its first value (an empty one
  // is closed at once). False when the text is not JSON.
  [[gnu::always_inline]] bool read_value(const char*& p, const char* end) {
    while (true) {
      if (p == end) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        ++p;
        stack_.push(c);
        p_ = p;
        handler_.value(c == '{' ? Kind::object : Kind::array, Scalar{});
        p = skip_ws(p, end);
        if (p < end && *p == (c == '{' ? '}' : ']')) {
          ++p;
          stack_.pop();
          p_ = p;
          handler_.close();
          return true;
        }
        if (c == '{' && !member_key(p, end)) return false;
        continue;
      }
      if (detail::is_ws(c)) {
        ++p;
        continue;
      }
      if (c == '"') {
        Scalar s;
        if (!string(++p, end, s)) return false;
        p_ = p;
        handler_.value(Kind::string, s);
        return true;
      }
      if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
        if (static_cast<std::size_t>(end - p) < word.size() ||
            std::memcmp(p, word.data(), word.size()) != 0) {
          return false;
        }
        p += word.size();
        Scalar s;
        s.truth = c == 't';
        p_ = p;
        handler_.value(c == 'n' ? Kind::other : Kind::boolean, s);
        return true;
      }
      return number(p, end);
    }
  }

  // At the opening quote of a key: reads it, the colon and the white space after it.
  [[gnu::always_inline]] bool member_key(const char*& p, const char* end) {
    if (p < end && detail::is_ws(*p)) p = skip_ws(p, end);
    if (p == end || *p != '"') return false;
    Scalar s;
    if (!string(++p, end, s)) return false;
    p_ = p;
    if (s.escaped) {
      handler_.key(decode_string(s.body));
    } else {
      handler_.key(s.body);
    }
    if (p < end && *p == ':') {  // compact text: the colon follows the key
      ++p;
      return true;
    }
    p = skip_ws(p, end);
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  }

  // Just past an opening quote: validates the string up to and past its closing quote.
  [[gnu::always_inline]] static bool string(const char*& p, const char* end, Scalar& s) {
    const char* start = p;
    while (true) {
      p = detail::skip_plain(p, end);
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        s.body = {start, static_cast<std::size_t>(p - start)};
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        s.escaped = true;
        if (!escape(p, end)) return false;
        continue;
      }
      const std::size_t len =
          utf8::sequence_length({p, static_cast<std::size_t>(end - p)}, 0);
      if (len == 0) return false;
      p += len;
    }
  }

  // At a backslash inside a string. A \u escape of a surrogate must pair a high half with a
  // low half.
  static bool escape(const char*& p, const char* end) {
    ++p;
    if (p == end) return false;
    const char e = *p++;
    if (e != 'u') return std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0';
    const std::string_view rest{p, static_cast<std::size_t>(end - p)};
    const int cp = detail::hex4(rest);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    p += 4;
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    if (!rest.substr(4).starts_with("\\u")) return false;
    const int low = detail::hex4(rest.substr(6));
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p += 6;
    return true;
  }

  // A number: "-"? int frac? exp?. An integer from 0 to 2^64-1 (or "-0") is a count; any
  // other number is valid when it is a finite double.
  [[gnu::always_inline]] bool number(const char*& p, const char* end) {
    const char* start = p;
    const auto digit_at = [&] { return p < end && detail::is_digit(*p); };
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* digits = p;
    if (p < end && *p == '0') {
      ++p;
    } else if (digit_at()) {
      while (digit_at()) ++p;
    } else {
      return false;
    }
    const auto int_digits = static_cast<std::size_t>(p - digits);
    bool integer = true;
    if (p < end && *p == '.') {
      ++p;
      if (!digit_at()) return false;
      while (digit_at()) ++p;
      integer = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digit_at()) return false;
      while (digit_at()) ++p;
      integer = false;
    }
    const std::string_view literal{start, static_cast<std::size_t>(p - start)};
    p_ = p;
    if (integer) {
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* d = digits; d < p && fits; ++d) {
        fits = !__builtin_mul_overflow(v, 10U, &v) &&
               !__builtin_add_overflow(v, static_cast<std::uint64_t>(*d - '0'), &v);
      }
      if (fits && (!negative || v == 0)) {
        handler_.value(Kind::count, Scalar{v, {}, false});
        return true;
      }
      handler_.value(Kind::other, Scalar{0, literal, false});
      // Past 64 bits an integer is read as a double, which overflows only past ~309 digits.
      return int_digits <= 300 || detail::finite_number(literal);
    }
    handler_.value(Kind::other, Scalar{0, literal, false});
    return detail::finite_number(literal);
  }

  const char* p_;
  const char* end_;
  detail::Nesting stack_;  // '{' or '[' for each open container
  Handler& handler_;
};

// A handler that a reader hands to another reader's scan, so that both read one pass (a virtual
// interface: the other reader's module need not know this one's type).
class Listener {
 public:
  virtual void value(Kind kind, const Scalar& scalar) = 0;
  virtual void key(std::string_view key) = 0;
  virtual void close() = 0;

 protected:
  ~Listener() = default;
};

// Passes every call to `first`, then to `second`.
template <class First, class Second>
struct Both {
  First& first;
  Second& second;
  void value(Kind kind, const Scalar& scalar) {
    first.value(kind, scalar);
    second.value(kind, scalar);
  }
  void key(std::string_view key) {
    first.key(key);
    second.key(key);
  }
  void close() {
    first.close();
    second.close();
  }
};

// Scans `text` with `handler`; see ObjectScanner::run.
template <class Handler>
bool scan_object(std::string_view text, Handler& handler) {
  return ObjectScanner<Handler>(text, handler).run();
}

}  // namespace tarvo::json
