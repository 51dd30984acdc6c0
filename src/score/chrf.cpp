#include "score/chrf.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tarvo::score {
namespace {

constexpr std::size_t char_order = 6;  // at most 6: an n-gram is packed into two integers
constexpr double beta = 2.0;

std::u32string without_white_space(std::string_view text) {
  std::u32string cps = text::code_points(text);
  std::erase_if(cps, [](char32_t cp) { return text::is_white_space(cp); });
  return cps;
}

// An n-gram of up to six code points packed into two integers (21 bits per code point, three per
// integer); n-grams of one order compare as their packed forms do.
struct Gram {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const Gram&) const = default;
};

// The n-grams of `cps`, sorted, so two texts' shared n-grams are found by one merge.
std::vector<Gram> sorted_ngrams(const std::u32string& cps, std::size_t n) {
  std::vector<Gram> grams;
  if (cps.size() < n) return grams;
  grams.reserve(cps.size() - n + 1);
  for (std::size_t i = 0; i + n <= cps.size(); ++i) {
    Gram g;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t& half = k < 3 ? g.high : g.low;
      half = (half << 21) | static_cast<std::uint64_t>(cps[i + k]);
    }
    grams.push_back(g);
  }
  std::sort(grams.begin(), grams.end());
  return grams;
}

// How many n-grams the two sorted lists share, each counted as often as the rarer side has it.
std::size_t shared(const std::vector<Gram>& a, const std::vector<Gram>& b) {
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
