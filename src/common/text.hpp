#pragma once
// The small text toolkit shared by the Prometheus queries and the host probe: line splitting,
// Unicode white space, the float grammar, UTF-8 checking and whole-number formatting.
//
// Everything works on raw bytes. Only well-formed UTF-8 sequences can be white space, so a
// text with stray invalid bytes reads exactly as its lossily decoded form would.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::text {

// Calls `fn(line)` for each line: split at LF, a CR right before the LF removed with it, and
// a last piece without LF kept unless it is empty. Lines are not trimmed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      fn(text);
      return;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    text.remove_prefix(lf + 1);
  }
}

// True for the Unicode White_Space code points.
bool is_white_space(char32_t cp);

// The code points of `text`. Each ill-formed sequence (its longest start of a valid sequence,
// at least one byte) reads as one U+FFFD, as a lossy decoder reads it.
std::u32string code_points(std::string_view text);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// The first and the last white-space-separated token; empty when there is none.
std::string_view first_token(std::string_view text);
std::string_view last_token(std::string_view text);

// The n-th (0-based) white-space-separated token; empty when there are fewer.
std::string_view nth_token(std::string_view text, std::size_t n);

// Reads a whole token as a 64-bit float: an optional sign, then a decimal number (5, 5., .5,
// 5.5, each with an optional exponent) or inf, infinity or nan in any letter case. A number
// beyond the float range reads as an infinity (or as zero below it). Anything else is nullopt.
std::optional<double> read_float(std::string_view token);

// Where the first ill-formed UTF-8 sequence starts and how many bytes it spans (the maximal
// prefix of a valid sequence, at least 1); nullopt for valid UTF-8.
struct Utf8Error {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool incomplete = false;  // the text ends inside a sequence that could still be valid
};
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `x` rounded to a whole number, an exact half going to the even neighbour, and printed
// without a fraction ("58", "-3"; never "-0"; "inf", "-inf" and "nan" for those).
std::string format_whole(double x);

}  // namespace tarvo::text
