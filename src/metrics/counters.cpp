/*
 * Spreads each count over per-thread slots in one flat array of cache lines and adds the slots up
 * again on reading. Counter i of slot s sits at s * per_slot_ + i, a layout that add() and sum()
 * must share. Histograms give each series a run of stride_ counters and turn the separate bucket
 * counts into cumulative ones only in snapshot().
 */
#include "metrics/counters.hpp"

#include <algorithm>

namespace tarvo::metrics {

std::size_t thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  // The 17th thread to count gets slot 0 again. `next` is shared by the whole process, so a thread
  // has the same slot in each Counters object.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % thread_slots;
  return slot;
}

// With count 10 and 8 values per line, per_slot_ is 16 and lines_ holds 32 lines. lines_ is sized
// from per_slot_, which therefore has to be declared before it.
Counters::Counters(std::size_t count)
    : count_(count),
      per_slot_((count + per_line - 1) / per_line * per_line),
      lines_(thread_slots * per_slot_ / per_line) {}

std::uint64_t Counters::sum(std::size_t index) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t slot = 0; slot < thread_slots; ++slot) {
    const std::size_t at = slot * per_slot_ + index;
    total += lines_[at / per_line].values[at % per_line].load(std::memory_order_relaxed);
  }
  return total;
}

Histograms::Histograms(std::span<const double> bounds, std::size_t series)
    : bounds_(bounds.begin(), bounds.end()),
      stride_(bounds.size() + 2),
      counters_(series * (bounds.size() + 2)) {
  // Adding 0.5 rounds to the nearest nanosecond where the cast alone would cut off, so 0.0025 s
  // becomes exactly 2500000.
  for (double b : bounds_) bound_nanos_.push_back(static_cast<std::int64_t>(b * 1e9 + 0.5));
}

void Histograms::observe(std::size_t series, std::chrono::nanoseconds value) noexcept {
  // A negative duration counts as zero; cast to unsigned it would add a huge number to the sum.
  const std::int64_t nanos = std::max<std::int64_t>(value.count(), 0);
  // The first bound at or above the value (`le` is inclusive); past every bound: +Inf.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bound_nanos_.begin(), bound_nanos_.end(), nanos) - bound_nanos_.begin());
  // With 14 bounds the stride is 16: offsets 0 to 13 are the bounds, 14 is +Inf and 15 the
  // nanoseconds.
  const std::size_t base = series * stride_;
  counters_.add(base + bucket);
  counters_.add(base + stride_ - 1, static_cast<std::uint64_t>(nanos));
}

HistogramSnapshot Histograms::snapshot(std::size_t series) const {
  HistogramSnapshot s;
  const std::size_t base = series * stride_;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    running += counters_.sum(base + i);
    s.cumulative.push_back(running);
  }
  // Derived from the same bucket reads, so the count is not below the last cumulative figure even
  // while other threads add.
  s.count = running + counters_.sum(base + bounds_.size());
  s.sum_seconds = static_cast<double>(counters_.sum(base + stride_ - 1)) / 1e9;
  return s;
}

}  // namespace tarvo::metrics
