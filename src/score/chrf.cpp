#include "score/chrf.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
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

// Dense ids for the n-grams of one order, shared by both texts: an n-gram is known by the id of
// its first n-1 code points (from the order before) and its last code point, packed in one key.
// Open addressing over a table at most half full.
class GramIds {
 public:
  // Ready for up to `grams` distinct keys, with none yet.
  void reset(std::size_t grams) {
    std::size_t capacity = 16;
    while (capacity < grams * 2) capacity *= 2;
    keys_.assign(capacity, 0);
    ids_.assign(capacity, empty);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    next_ = 0;
  }

  std::uint32_t id(std::uint64_t key) {
    for (std::size_t at = (key * 0x9E3779B97F4A7C15ULL) >> shift_;; at = (at + 1) & mask_) {
      if (ids_[at] == empty) {
        keys_[at] = key;
        ids_[at] = next_;
        return next_++;
      }
      if (keys_[at] == key) return ids_[at];
    }
  }

  [[nodiscard]] std::uint32_t count() const { return next_; }

 private:
  static constexpr std::uint32_t empty = UINT32_MAX;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> ids_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::uint32_t next_ = 0;
};

// One text's side of an order: replaces each position's id of the order before (`ids`) by the
// id of the n-gram that starts there, and counts the n-grams by id in `counts`.
void next_order(const std::u32string& cps, std::size_t n, std::vector<std::uint32_t>& ids,
                GramIds& table, std::vector<std::uint32_t>& counts) {
  for (std::size_t i = 0; i + n <= cps.size(); ++i) {
    const std::uint64_t last = cps[i + n - 1];
    const std::uint64_t key = n == 1 ? last : (std::uint64_t{ids[i]} << 21) | last;
    ids[i] = table.id(key);
    ++counts[ids[i]];
  }
}

}  // namespace

double chrf(std::string_view candidate, std::string_view reference) {
  const std::u32string hyp = without_white_space(candidate);
  const std::u32string ref = without_white_space(reference);
  // Equal texts share every n-gram of every order (and two empty texts score 100 too).
  if (hyp == ref) return 100.0;

  double precision = 0.0;
  double recall = 0.0;
  std::size_t orders = 0;
  GramIds table;
  std::vector<std::uint32_t> hyp_ids(hyp.size());
  std::vector<std::uint32_t> ref_ids(ref.size());
  std::vector<std::uint32_t> hyp_counts;
  std::vector<std::uint32_t> ref_counts;
  for (std::size_t n = 1; n <= char_order; ++n) {
    if (hyp.size() < n || ref.size() < n) break;  // neither text reaches a longer order
    const std::size_t hyp_grams = hyp.size() - n + 1;
    const std::size_t ref_grams = ref.size() - n + 1;
    table.reset(hyp_grams + ref_grams);
    hyp_counts.assign(hyp_grams + ref_grams, 0);
    ref_counts.assign(hyp_grams + ref_grams, 0);
    next_order(hyp, n, hyp_ids, table, hyp_counts);
    next_order(ref, n, ref_ids, table, ref_counts);
    // Each shared n-gram counts as often as the rarer side has it.
    std::size_t matched = 0;
    for (std::uint32_t id = 0; id < table.count(); ++id) {
      matched += std::min(hyp_counts[id], ref_counts[id]);
    }
    precision += static_cast<double>(matched) / static_cast<double>(hyp_grams);
    recall += static_cast<double>(matched) / static_cast<double>(ref_grams);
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
