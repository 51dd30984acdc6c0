/*
 * Checks cutting UTF-8 text to a byte limit without splitting a character, and finding where a run
 * of ASCII bytes ends. Named cases give the exact results of cut; a second test then tries each
 * limit on a text that mixes characters of one to four bytes. The ASCII scan is tried at many
 * lengths, starting points and positions of the ending byte.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::utf8 {
namespace {

TEST(Utf8Cut, KeepsWholeCharactersWithinTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string kept;
  };
  const std::string e = "\xc3\xa9";              // two bytes
  const std::string euro = "\xe2\x82\xac";       // three
  const std::string emoji = "\xf0\x9f\x98\x80";  // four
  // Limits count bytes, not characters. "a" with two two-byte characters is 5 bytes long; a limit
  // of 4 falls inside the last one, so the cut moves back to 3.
  const Case cases[] = {
      {"shorter than the limit", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"ascii past the limit", "abcdef", 5, "abcde"},
      {"limit between characters", "a" + e + e, 3, "a" + e},
      {"limit inside a two-byte character", "a" + e + e, 4, "a" + e},
      {"limit after the first byte of three", "ab" + euro, 3, "ab"},
      {"limit after the second byte of three", "ab" + euro, 4, "ab"},
      {"limit inside four bytes at every offset", "a" + emoji + "b", 4, "a"},
      {"a four-byte character that fits", "a" + emoji + "b", 5, "a" + emoji},
      {"a limit inside the first character", emoji, 2, ""},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view kept = cut(c.text, c.max);
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(valid(kept));
  }
}

TEST(Utf8Cut, NeverSplitsACharacterAtAnyLimit) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
  // Goes one past the size, so a limit larger than the text is covered too.
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    SCOPED_TRACE(max);
    const std::string_view kept = cut(text, max);
    EXPECT_LE(kept.size(), max);
    EXPECT_TRUE(valid(kept));
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    // Nothing more could have been kept: the next character would pass the limit.
    if (kept.size() < text.size()) {
      // At limit 5 the kept part is 3 bytes, and the next character takes 3 more; 6 exceeds 5, so
      // stopping there was right.
      EXPECT_GT(kept.size() + sequence_length(text, kept.size()), max);
    }
  }
}

TEST(Utf8AsciiRun, EndsAtTheFirstNonAsciiByteWhereverItStands) {
  // Varying both length and start makes runs begin and end at many distances from a block
  // boundary, which matters to a scan that takes several bytes at a time.
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string ascii(length, 'a');
    for (std::size_t from = 0; from <= length; ++from) {
      SCOPED_TRACE(std::to_string(length) + " bytes, from " + std::to_string(from));
      // When from equals the length there is nothing to scan, and the result is still the length.
      EXPECT_EQ(ascii_run_end(ascii, from), length);
      for (std::size_t at = from; at < length; ++at) {
        for (const char high : {'\x80', '\xC3', '\xFF'}) {
          std::string text = ascii;
          text[at] = high;
          if (at + 1 < length) text[at + 1] = '\xA9';  // a later non-ASCII byte does not count
          // The result is an index into the entire text, not a distance from the starting point.
          EXPECT_EQ(ascii_run_end(text, from), at) << "non-ASCII byte at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::utf8
