#pragma once
// Counters that the request path bumps at the cost of one relaxed atomic add on a cache line of
// its own thread, and that a scrape sums. Histograms with fixed bucket bounds are built on them.
//
//   Counters requests(series_count);          // once, at start-up
//   requests.add(index);                      // any thread, any time
//   std::uint64_t total = requests.sum(index);
//
// Each thread adds into a slot of its own (threads past `thread_slots` share slots round-robin;
// sharing costs contention, never a lost count). Sums read every slot with relaxed loads: a
// scrape taken while requests finish sees each add either whole or not yet.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::metrics {

inline constexpr std::size_t thread_slots = 16;

// The calling thread's slot, fixed for its life: threads take slots in the order of their first
// count anywhere.
std::size_t thread_slot() noexcept;

class Counters {
 public:
  explicit Counters(std::size_t count);

  void add(std::size_t index, std::uint64_t n = 1) noexcept {
    const std::size_t at = thread_slot() * per_slot_ + index;
    lines_[at / per_line].values[at % per_line].fetch_add(n, std::memory_order_relaxed);
  }

  [[nodiscard]] std::uint64_t sum(std::size_t index) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return count_; }

 private:
  static constexpr std::size_t per_line = 8;
  struct alignas(64) Line {
    std::array<std::atomic<std::uint64_t>, per_line> values{};
  };
  std::size_t count_;
  std::size_t per_slot_;  // count_ rounded up to whole lines, so no two slots share a line
  std::vector<Line> lines_;
};

// A histogram's figures at one scrape: cumulative counts per bound (the last bucket, +Inf, is
// `count`), and the sum of the observed values in seconds.
struct HistogramSnapshot {
  std::vector<std::uint64_t> cumulative;  // one per bound
  std::uint64_t count = 0;
  double sum_seconds = 0;
};

// A family of histograms of durations with the same fixed bounds (seconds, ascending), one per
// series index. An observation is two relaxed adds: its bucket and its nanoseconds.
class Histograms {
 public:
  Histograms(std::span<const double> bounds, std::size_t series);

  void observe(std::size_t series, std::chrono::nanoseconds value) noexcept;

  [[nodiscard]] HistogramSnapshot snapshot(std::size_t series) const;
  [[nodiscard]] std::span<const double> bounds() const noexcept { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> bound_nanos_;
  std::size_t stride_;  // per series: one count per bucket (bounds + the +Inf one), then the sum
  Counters counters_;
};

// Bounds for request durations and times to a stream's first byte, in seconds.
inline constexpr std::array<double, 14> latency_bounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

}  // namespace tarvo::metrics
