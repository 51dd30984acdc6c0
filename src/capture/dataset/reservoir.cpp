/*
 * Fills a fixed number of places with the first lines, then lets later lines replace kept ones at
 * random, using a generator made of plain integer arithmetic.
 */
#include "capture/dataset/reservoir.hpp"

#include <algorithm>
#include <limits>

namespace tarvo::capture {

std::uint64_t SeededRandom::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t SeededRandom::below(std::uint64_t bound) {
  // Draws past the largest multiple of `bound` are drawn again.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  // With a bound of 10 the top 6 of the 2^64 possible values are refused, which leaves a whole
  // number of tens.
  std::uint64_t r = next();
  while (r >= limit) r = next();
  return r % bound;
}

Reservoir::Reservoir(std::uint64_t size, std::uint64_t seed) : size_(size), random_(seed) {}

void Reservoir::offer(std::string_view line, bool holdout) {
  const std::uint64_t index = offered_++;
  if (kept_.size() < size_) {
    kept_.push_back(Kept{index, holdout, std::string(line)});
    return;
  }
  // With 100 places, the line at index 199 draws from 0 to 199 and so stays with a chance of 100
  // in 200.
  const std::uint64_t slot = random_.below(index + 1);
  if (slot < size_) {
    auto& kept = kept_[static_cast<std::size_t>(slot)];
    kept.index = index;
    kept.holdout = holdout;
    kept.line.assign(line);
  }
}

std::vector<Reservoir::Kept> Reservoir::take() {
  std::vector<Kept> out = std::move(kept_);
  kept_.clear();
  // Replacements leave the places out of order, so the offering order is restored by index.
  std::sort(out.begin(), out.end(), [](const Kept& a, const Kept& b) { return a.index < b.index; });
  return out;
}

}  // namespace tarvo::capture
