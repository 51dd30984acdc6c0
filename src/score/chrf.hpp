#pragma once
// chrF: the character n-gram F-score of a candidate text against a reference text (Popović 2015),
// computed as sacreBLEU computes a sentence's score with its defaults: character n-grams of orders
// 1 to 6, no word n-grams, beta 2 (recall weighs four times as much as precision), white space
// removed before the n-grams are taken, case kept.
//
// Per order n: precision = matched / candidate n-grams, recall = matched / reference n-grams,
// where matched counts each n-gram at most as often as the other text has it. Only orders that
// both texts reach count (a 3-character text has no 4-grams); precision and recall are averaged
// over those orders, and the score is 100 · (1 + beta²) · P · R / (beta² · P + R), 0 when P and R
// are both 0.
//
// Characters are Unicode code points (ill-formed UTF-8 reads as U+FFFD per bad sequence);
// white space is the Unicode White_Space set. Two texts that are empty once white space is
// removed score 100; one such text against a non-empty one scores 0. Pure; never fails.

#include <string_view>

namespace tarvo::score {

// The score, 0 to 100.
double chrf(std::string_view candidate, std::string_view reference);

}  // namespace tarvo::score
