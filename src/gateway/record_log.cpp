/*
 * Deals shard indexes to threads round robin on first use, so the ninth shares shard 0.
 */
#include "gateway/record_log.hpp"

namespace tarvo::gateway::detail {

std::size_t record_log_shard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index =
      next.fetch_add(1, std::memory_order_relaxed) % record_log_shards;
  return index;
}

}  // namespace tarvo::gateway::detail
