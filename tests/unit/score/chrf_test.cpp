#include "score/chrf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::score {
namespace {

struct Case {
  const char* name;
  std::string candidate;
  std::string reference;
  double score;
};

void expect_scores(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(chrf(c.candidate, c.reference), c.score, 1e-9);
  }
}

// Scores worked out by hand from the definition (the fractions beside them), and one published
// with a chrF implementation's documentation (beta 2, orders 1 to 6, white space removed).
TEST(Chrf, MatchesReferenceScores) {
  const std::vector<Case> cases = {
      {"identical", "ab", "ab", 100.0},
      {"unigrams half shared, no bigram", "aa", "ab", 25.0},  // P = R = (1/2 + 0) / 2
      // Orders 1 and 2 only (the candidate has no trigram): P = 1, R = (2/3 + 1/2) / 2 = 7/12,
      // F = 5 · 7/12 / (4 + 7/12) = 7/11.
      {"shorter candidate loses recall", "ab", "abc", 700.0 / 11.0},
      // P = 7/12, R = 1: F = 5 · 7/12 / (4 · 7/12 + 1) = 7/8; recall weighs more than precision.
      {"longer candidate loses precision", "abc", "ab", 87.5},
      // Four code points each: orders 1 to 4 share 3/4, 2/3, 1/2, 0 (bytes would differ).
      {"accented letter is one character", "café", "cafe", 100.0 * 23.0 / 48.0},
      {"unicode white space removed", "a\u00a0b\u3000c", "abc", 100.0},
      {"white space between words does not count", "a b c", "abc", 100.0},
      // P = (3/5 + 2/4 + 1/3 + 0) / 4 = 43/120, R = (3/4 + 2/3 + 1/2 + 0) / 4 = 23/48; the fifth
      // order is left out because the reference has no 5-gram. F = 4945/11016.
      {"japanese", "日本語です", "日本語だ", 100.0 * 4945.0 / 11016.0},
      // Astral code points: P = (3/4 + 1/3 + 0) / 3 = 13/36, R = (1 + 1/2 + 0) / 3 = 1/2;
      // F = 13/28.
      {"emoji with a skin tone modifier", "👍🏽 ok", "👍 ok", 100.0 * 13.0 / 28.0},
      // Six-character texts that differ in the last, highest code point: orders 1 to 6 share
      // 5/6, 4/5, 3/4, 2/3, 1/2 and 0, so P = R = 213/360.
      {"highest code points", "abcde\U0010FFFF", "abcde\U0010FFFE", 100.0 * 213.0 / 360.0},
      // Published with the chrF metric card of Hugging Face's datasets (sacreBLEU underneath).
      {"published sentence pair",
       "The relationship between Obama and Netanyahu is not exactly friendly.",
       "The ties between Obama and Netanyahu are not particularly friendly.", 61.576379378113785},
      // Computed with a separate Counter-based implementation of the same definition, which
      // reproduces the published value above.
      {"cyrillic with punctuation", "Привет, мир!", "Привет мир", 58.917061431100564},
      {"candidate stops early", "The cat sat.", "The cat sat on the mat.", 49.26069433771916},
  };
  expect_scores(cases);
}

TEST(Chrf, EmptyAndDisjointTexts) {
  const std::vector<Case> cases = {
      {"two empty texts", "", "", 100.0},
      {"two texts of white space only", " \t", "\u3000\n", 100.0},
      {"empty candidate", "", "reference", 0.0},
      {"empty reference", "candidate", "", 0.0},
      {"nothing shared", "abcdefg", "hijklmnop", 0.0},
      {"single different characters", "a", "b", 0.0},
      {"case is kept", "ABC", "abc", 0.0},
  };
  expect_scores(cases);
}

TEST(Chrf, IllFormedBytesReadAsReplacementCharacters) {
  // Each bad sequence is one U+FFFD: "a\xff" and "a\xfe" read alike; the truncated "\xe2\x82"
  // is one character, not two.
  EXPECT_DOUBLE_EQ(chrf("a\xff", "a\xfe"), 100.0);
  EXPECT_DOUBLE_EQ(chrf("\xe2\x82z", "\xefz"), 100.0);
  EXPECT_DOUBLE_EQ(chrf("a\xff", "a\xef\xbf\xbd"), 100.0);
}

TEST(Chrf, ScoresLongTextsWithRepeats) {
  // Repeated n-grams are matched at most as often as the other text has them: the first half
  // has perfect precision but half the recall. Value from the separate implementation.
  std::string served;
  for (int i = 0; i < 2000; ++i) served += "lorem ipsum ";
  const std::string half = served.substr(0, served.size() / 2);
  EXPECT_NEAR(chrf(half, served), 55.5493814983641, 1e-9);
  EXPECT_DOUBLE_EQ(chrf(served, served), 100.0);
}

}  // namespace
}  // namespace tarvo::score
