/*
 * Checks the helpers that take apart and format plain text: lines, white space and tokens,
 * floating-point numbers, UTF-8 and whole numbers. The tests are mostly tables of an input and its
 * exact result, and they share no state. Bytes that are not UTF-8 appear in several tables,
 * because each helper has its own rule for them: trimming and splitting keep them, check_utf8
 * reports where they are, and code_points replaces them.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::text {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  // The callback gets views, which are copied into strings so that the result does not depend on
  // the text staying alive.
  for_each_line(text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

TEST(TelemetryText, SplitsLinesAtLfAndCrlf) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // Only a line feed ends a line, and a carriage return is removed only directly before one. In
  // "a\n\n\r\nb" the third line is a carriage return alone before its line feed, so it becomes
  // empty and the result has four lines.
  const std::vector<Case> cases = {
      {"empty text has no lines", "", {}},
      {"lone line feed is one empty line", "\n", {""}},
      {"last piece without line feed", "a\nb", {"a", "b"}},
      {"trailing line feed adds nothing", "a\nb\n", {"a", "b"}},
      {"crlf removed with the lf", "a\r\nb\r\n", {"a", "b"}},
      {"bare cr inside a line stays", "a\rb\n", {"a\rb"}},
      {"cr at the very end without lf stays", "a\r", {"a\r"}},
      {"empty lines in the middle kept", "a\n\n\r\nb", {"a", "", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(c.text), c.lines);
  }
}

TEST(TelemetryText, TrimsAndSplitsOnUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    std::string first;
    std::string last;
  };
  // White space is judged by code point, not by byte: U+00A0 is the pair c2 a0, so a lone a0 byte
  // stays part of the text. The cut-off e2 80 likewise counts as a token of its own. Text made
  // only of white space trims to nothing and gives empty tokens.
  const std::vector<Case> cases = {
      {"ascii spaces and tabs", " \t a b \t", "a b", "a", "b"},
      {"vertical tab and form feed", "\v\fa\f", "a", "a", "a"},
      {"no-break space", "\u00a0x y\u00a0", "x y", "x", "y"},
      {"next line", "\u0085x\u0085", "x", "x", "x"},
      {"ideographic and em spaces", "\u3000x\u2003y\u3000", "x\u2003y", "x", "y"},
      {"narrow no-break and medium math", "\u202fx\u205f", "x", "x", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x", "x", "x"},
      {"ogham space mark", "\u1680x", "x", "x", "x"},
      {"zero width space is not white space", "\u200bx", "\u200bx", "\u200bx", "\u200bx"},
      {"only white space", " \u00a0\t", "", "", ""},
      {"invalid bytes are never white space", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},
      {"cut-off sequence is not white space", "x \xe2\x80", "x \xe2\x80", "x", "\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(first_token(c.text), c.first);
    EXPECT_EQ(last_token(c.text), c.last);
  }
  // Tokens are numbered from 0 and a run of spaces separates only once. A token that does not
  // exist comes back empty.
  EXPECT_EQ(nth_token("MemTotal:   16384 kB", 1), "16384");
  EXPECT_EQ(nth_token("MemTotal:", 1), "");
}

TEST(TelemetryText, ReadsTheFloatGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* token;
    std::optional<double> value;
  };
  // The entire token must fit the grammar, so "1 " and "1.2.3" give nothing. A digit is needed on
  // at least one side of the point, and after an e. Values out of range are not refused: 1e400
  // becomes infinity and 1e-400 becomes zero.
  const std::vector<Case> cases = {
      {"5", 5.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"5.5", 5.5},
      {"-5.5", -5.5},
      {"+5.5", 5.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-1", 0.25},
      {".5e1", 5.0},
      {"5.e1", 50.0},
      {"007", 7.0},
      {"+Inf", inf},
      {"-Inf", -inf},
      {"inf", inf},
      {"INFINITY", inf},
      {"-infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.0", 0.0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
      {"++1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"\xd9\xa3", std::nullopt},
      {"100000000000000000000000000000000000000000000000000000000000000000", 1e65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // Comparing optionals catches both a wrong number and a wrong refusal, since an empty optional
    // equals only another empty one.
    EXPECT_EQ(read_float(c.token), c.value);
  }
  // NaN does not equal itself, so these tokens cannot stand in the table above and are tested with
  // isnan.
  for (const char* token : {"nan", "NaN", "-NAN", "+nan"}) {
    SCOPED_TRACE(token);
    const auto v = read_float(token);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
  // Far out of range in both directions, with more exponent digits than any integer holds.
  EXPECT_EQ(read_float("0.0001e99999999999999999999"), inf);
  // The digits before the e shift the value by only a few places, so the sign of the huge exponent
  // decides between infinity and zero.
  EXPECT_EQ(read_float("1000e-99999999999999999999"), 0.0);
}

TEST(TelemetryText, FindsTheFirstInvalidUtf8Sequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> offset;
    std::size_t length;
    bool incomplete;
  };
  // The length covers the bytes that still formed a possible sequence: e2 82 before an x gives 2,
  // while c0 can start nothing valid and gives 1. incomplete is true only when the text ends
  // before the sequence could be finished, so e2 82 at the very end differs from e2 82 x in that
  // flag alone.
  const std::vector<Case> cases = {
      {"ascii", "abc", std::nullopt, 0, false},
      {"all lengths", "\u00e9\u20ac\U0001f600", std::nullopt, 0, false},
      {"stray continuation", "ab\x80", 2, 1, false},
      {"overlong two-byte", "\xc0\xaf", 0, 1, false},
      {"surrogate", "x\xed\xa0\x80", 1, 1, false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 1, false},
      {"broken three-byte", "\xe2\x82x", 0, 2, false},
      {"cut off at the end", "ok\xe2\x82", 2, 2, true},
      {"lone lead at the end", "ok\xf0", 2, 1, true},
      {"invalid byte ff", "\xff", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = check_utf8(c.bytes);
    ASSERT_EQ(err.has_value(), c.offset.has_value());
    // For valid text there is no error to inspect, so the length and flag in those rows are not
    // used.
    if (!err) continue;
    EXPECT_EQ(err->offset, *c.offset);
    EXPECT_EQ(err->length, c.length);
    EXPECT_EQ(err->incomplete, c.incomplete);
  }
}

TEST(TelemetryText, DecodesCodePointsLossily) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string code_points;
  };
  // Each broken piece becomes one U+FFFD: e2 82 before z is a single piece, but in ed a0 80 the
  // second byte may not follow the first, so all three bytes are replaced separately.
  const std::vector<Case> cases = {
      {"empty", "", U""},
      {"ascii", "ab", U"ab"},
      {"two, three and four bytes", "é日👍", U"\u00e9\u65e5\U0001F44D"},
      {"stray continuation byte",
       "a\x80"
       "b",
       U"a\uFFFDb"},
      {"bad lead byte", "\xff", U"\uFFFD"},
      {"truncated sequence is one replacement", "\xe2\x82z", U"\uFFFDz"},
      {"truncated at the end", "a\xf0\x9f\x91", U"a\uFFFD"},
      {"overlong form, byte by byte", "\xc0\xaf", U"\uFFFD\uFFFD"},
      {"surrogate, byte by byte after the lead", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_points(c.bytes), c.code_points);
  }
}

TEST(TelemetryText, FormatsWholeNumbersWithHalvesToEven) {
  struct Case {
    double x;
    const char* text;
  };
  // Exact halves go to the even neighbour, so 1.5 and 2.5 both give 2, while 2.5001 is past the
  // half and gives 3. A negative value that rounds to zero loses its sign. 1e20 is larger than any
  // 64-bit integer and must still print all its digits.
  const std::vector<Case> cases = {
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {57.5, "58"},
      {97.5, "98"},
      {12.5, "12"},
      {-2.5, "-2"},
      {-0.4, "0"},
      {-0.5, "0"},
      {2.4999, "2"},
      {2.5001, "3"},
      {59.0, "59"},
      {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_whole(c.x), c.text);
  }
}

}  // namespace
}  // namespace tarvo::text
