#include "score/chrf.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tarvo::score {
namespace {

constexpr std::size_t char_order = 6;
constexpr double beta = 2.0;

std::u32string without_white_space(std::string_view text) {
  std::u32string cps = text::code_points(text);
  std::erase_if(cps, [](char32_t cp) { return text::is_white_space(cp); });
  return cps;
}

// The n-grams of `cps`, sorted, so two texts' shared n-grams are found by one merge.
std::vector<std::u32string_view> sorted_ngrams(const std::u32string& cps, std::size_t n) {
  std::vector<std::u32string_view> grams;
  if (cps.size() < n) return grams;
  grams.reserve(cps.size() - n + 1);
  const std::u32string_view all(cps);
  for (std::size_t i = 0; i + n <= cps.size(); ++i) grams.push_back(all.substr(i, n));
  std::sort(grams.begin(), grams.end());
  return grams;
}

// How many n-grams the two sorted lists share, each counted as often as the rarer side has it.
std::size_t shared(const std::vector<std::u32string_view>& a,
                   const std::vector<std::u32string_view>& b) {
  std::size_t count = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

}  // namespace

double chrf(std::string_view candidate, std::string_view reference) {
  const std::u32string hyp = without_white_space(candidate);
  const std::u32string ref = without_white_space(reference);
  if (hyp.empty() && ref.empty()) return 100.0;

  double precision = 0.0;
  double recall = 0.0;
  std::size_t orders = 0;
  for (std::size_t n = 1; n <= char_order; ++n) {
    if (hyp.size() < n || ref.size() < n) break;  // neither text reaches a longer order
    const auto hyp_grams = sorted_ngrams(hyp, n);
    const auto ref_grams = sorted_ngrams(ref, n);
    const auto matched = static_cast<double>(shared(hyp_grams, ref_grams));
    precision += matched / static_cast<double>(hyp_grams.size());
    recall += matched / static_cast<double>(ref_grams.size());
    ++orders;
  }
  if (orders == 0) return 0.0;
  precision /= static_cast<double>(orders);
  recall /= static_cast<double>(orders);
  if (precision + recall == 0.0) return 0.0;
  const double b2 = beta * beta;
  return 100.0 * (1.0 + b2) * precision * recall / (b2 * precision + recall);
}

}  // namespace tarvo::score
