#pragma once
// Counters that stop at the largest value instead of wrapping around.

#include <cstdint>
#include <limits>

namespace tarvo {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace tarvo
