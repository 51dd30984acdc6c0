#include "common/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/ascii.hpp"

namespace tarvo::text {
namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;  // 0: ill-formed at this position
  std::size_t valid_prefix = 0;
};

std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Decodes one well-formed UTF-8 sequence at `pos` (Unicode table 3-7).
Decoded decode_at(std::string_view s, std::size_t pos) {
  const std::uint8_t b0 = byte_at(s, pos);
  if (b0 < 0x80) return {b0, 1, 1};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0, 0, i};
    const std::uint8_t b = byte_at(s, pos + i);
    if (b < lo || b > hi) return {0, 0, i};
    cp = (cp << 6) | (b & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, i, i};
}

// Length of the white-space code point starting at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  const Decoded d = decode_at(s, pos);
  return d.length != 0 && is_white_space(d.cp) ? d.length : 0;
}

// Length of the white-space code point ending at `end`, or 0. A well-formed sequence starts
// with a lead byte, which cannot continue anything before it, so testing each start is exact.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const Decoded d = decode_at(s, end - len);
    if (d.length == len) return is_white_space(d.cp) ? len : 0;
  }
  return 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal magnitude of a checked decimal token (without sign): the power of ten of its first
// significant digit. Only used to tell overflow from underflow, so it saturates.
std::int64_t decimal_magnitude(std::string_view t) {
  std::size_t i = 0;
  std::int64_t int_digits = 0;
  std::int64_t first = std::numeric_limits<std::int64_t>::min();  // none yet
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (first == std::numeric_limits<std::int64_t>::min() && t[i] != '0') first = -int_digits;
    ++int_digits;
  }
  if (first != std::numeric_limits<std::int64_t>::min()) first += int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (std::int64_t k = 1; i < t.size() && is_digit(t[i]); ++i, ++k) {
      if (first == std::numeric_limits<std::int64_t>::min() && t[i] != '0') first = -k;
    }
  }
  if (first == std::numeric_limits<std::int64_t>::min()) return 0;  // all zeros: never out of range
  std::int64_t exp = 0;
  if (i < t.size()) {  // e or E
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return first + exp;
}

// True when `t` is digits with an optional point (a digit on at least one side), then an
// optional exponent.
bool is_decimal(std::string_view t) {
  std::size_t i = 0;
  std::size_t digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) ++digits;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t exp_digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) ++exp_digits;
  return exp_digits > 0 && i == t.size();
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    out += d.length != 0 ? d.cp : U'\uFFFD';
    pos += d.length != 0 ? d.length : d.valid_prefix;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view nth_token(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size()) {
      const std::size_t sp = space_at(text, pos);
      if (sp == 0) break;
      pos += sp;
    }
    if (pos == text.size()) return {};
    const std::size_t start = pos;
    while (pos < text.size() && space_at(text, pos) == 0) ++pos;
    if (n == 0) return text.substr(start, pos - start);
    --n;
  }
}

std::string_view first_token(std::string_view text) {
  return nth_token(text, 0);
}

std::string_view last_token(std::string_view text) {
  const std::string_view t = trim(text);
  std::size_t start = t.size();
  while (start > 0 && space_before(t, start) == 0) --start;
  return t.substr(start);
}

std::optional<double> read_float(std::string_view token) {
  std::string_view body = token;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal(body)) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = decimal_magnitude(body) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;  // not expected after the grammar check; refuse rather than guess
  }
  return negative ? -value : value;
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_at(bytes, pos);
    if (d.length == 0) {
      // A lead byte whose valid continuation runs into the end of the text is merely cut off.
      const std::uint8_t b0 = byte_at(bytes, pos);
      const bool incomplete = pos + d.valid_prefix == bytes.size() && b0 >= 0xC2 && b0 <= 0xF4;
      return Utf8Error{pos, d.valid_prefix, incomplete};
    }
    pos += d.length;
  }
  return std::nullopt;
}

std::string format_whole(double x) {
  if (std::isnan(x)) return "nan";
  double r = std::round(x);  // halves away from zero...
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);  // ...except ties
  return fmt::format("{:.0f}", r + 0.0);                                   // + 0.0 turns -0 into 0
}

}  // namespace tarvo::text
