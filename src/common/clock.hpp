#pragma once
// Durations are whole milliseconds on the monotonic clock: fractions dropped, a negative
// elapsed time counts as 0, and an over-large one saturates at the largest u64.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

namespace tarvo {

using Instant = std::chrono::steady_clock::time_point;

inline Instant now() { return std::chrono::steady_clock::now(); }

inline std::uint64_t millis_between(Instant from, Instant to) {
  if (to <= from) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);  // steady_clock's range is within int64
}

inline std::uint64_t millis_since(Instant from) { return millis_between(from, now()); }

// Whole seconds since the Unix epoch.
inline std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace tarvo
