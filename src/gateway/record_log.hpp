#pragma once
// The newest `limit` records of one kind, appended from many threads at once without their
// waiting for one another, and listed oldest first.
//
//   RecordLog<Record> log(limits::record_limit);
//   log.append(std::move(record), [&](const Record& r) { /* runs under the shard's lock */ });
//   std::vector<Record> all = log.list();
//
// Each thread appends to a shard of its own (a list with its own lock, which only that thread
// and listings take; threads past the number of shards share one), and every record is numbered
// from one counter, so a listing can merge the shards back into the order of appending. A
// shared list would make every worker wait whenever another holds its lock, and for a whole
// time slice whenever the holder was taken off its core meanwhile; a background thread that
// runs only on idle cores would make a worker wait for as long as the cores stay busy.
//
// An append drops, from its own shard, records that can no longer be among the newest `limit`
// and, should the shard still hold `limit`, its oldest one. A quiet shard keeps what it holds (a
// listing skips what is too old), so the memory held is at most `limit` records per shard, and
// about `limit` in all while every shard's thread keeps appending.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "common/guarded.hpp"

namespace tarvo::gateway {

namespace detail {
inline constexpr std::size_t record_log_shards = 8;
// The calling thread's shard: threads take indexes in the order they first append anywhere.
std::size_t record_log_shard() noexcept;
}  // namespace detail

template <class T>
class RecordLog {
 public:
  explicit RecordLog(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  // Appends `record`, calling `under_lock(record)` first under the shard's lock (for what must
  // happen in the order of appending within a thread, such as a log line).
  template <class F>
  void append(T record, F&& under_lock) {
    const std::size_t index = detail::record_log_shard();
    std::array<std::optional<Numbered>, 2> evicted;  // freed once the lock is released
    auto entries = shards_[index].entries.lock();
    const std::uint64_t number = next_.fetch_add(1, std::memory_order_relaxed);
    // Records numbered `limit` or more below this one are never listed again: drop up to two
    // per append, so the shard shrinks while its thread appends, at a bounded cost each time.
    for (auto& slot : evicted) {
      if (entries->empty()) break;
      const bool stale = entries->front().number + limit_ <= number;
      if (!stale && entries->size() < limit_) break;
      slot.emplace(std::move(entries->front()));
      entries->pop_front();
    }
    under_lock(static_cast<const T&>(record));
    entries->push_back({number, std::move(record)});
  }
  void append(T record) {
    append(std::move(record), [](const T&) {});
  }

  // The newest `limit` records, oldest first.
  [[nodiscard]] std::vector<T> list() const {
    std::vector<Numbered> all;
    for (const Shard& shard : shards_) {
      auto entries = shard.entries.lock();
      all.insert(all.end(), entries->begin(), entries->end());
    }
    std::sort(all.begin(), all.end(),
              [](const Numbered& a, const Numbered& b) { return a.number < b.number; });
    const std::size_t skip = all.size() > limit_ ? all.size() - limit_ : 0;
    std::vector<T> out;
    out.reserve(all.size() - skip);
    for (std::size_t i = skip; i < all.size(); ++i) out.push_back(std::move(all[i].record));
    return out;
  }

 private:
  struct Numbered {
    std::uint64_t number;
    T record;
  };
  struct alignas(64) Shard {  // one cache line each: appenders on two cores never share one
    Guarded<std::deque<Numbered>> entries;
  };

  std::size_t limit_;
  std::atomic<std::uint64_t> next_{0};
  std::array<Shard, detail::record_log_shards> shards_;
};

}  // namespace tarvo::gateway
