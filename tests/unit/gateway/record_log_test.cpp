#include "gateway/record_log.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <thread>
#include <vector>

namespace tarvo::gateway {
namespace {

struct Entry {
  int thread;
  int seq;
};

// More threads than shards append at once. The listing holds exactly `limit` entries, and they
// are the newest: each listed thread's entries come in its own order, with no gap, through its
// last one (an entry older than one dropped would break that).
TEST(RecordLog, ConcurrentAppendersListTheNewestInTheirOrder) {
  constexpr std::size_t limit = 1000;
  constexpr int threads = 12;
  constexpr int per_thread = 3000;
  RecordLog<Entry> log(limit);
  std::vector<std::thread> appenders;
  for (int t = 0; t < threads; ++t) {
    appenders.emplace_back([&log, t] {
      for (int i = 0; i < per_thread; ++i) log.append({t, i});
    });
  }
  for (auto& a : appenders) a.join();

  const std::vector<Entry> listed = log.list();
  ASSERT_EQ(listed.size(), limit);
  std::map<int, int> last_seen;
  for (const Entry& e : listed) {
    auto [it, first] = last_seen.try_emplace(e.thread, e.seq);
    if (!first) {
      ASSERT_EQ(e.seq, it->second + 1) << "thread " << e.thread;
      it->second = e.seq;
    }
  }
  // Every thread that appears is listed through its last entry.
  for (const auto& [thread, seq] : last_seen) EXPECT_EQ(seq, per_thread - 1) << thread;
}

// One thread: the newest `limit` in order, and what it holds stays at `limit`.
TEST(RecordLog, OneAppenderKeepsTheNewest) {
  RecordLog<Entry> log(3);
  EXPECT_TRUE(log.list().empty());
  for (int i = 0; i < 10; ++i) log.append({0, i}, [i](const Entry& e) { EXPECT_EQ(e.seq, i); });
  const auto listed = log.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].seq, 7);
  EXPECT_EQ(listed[2].seq, 9);
}

}  // namespace
}  // namespace tarvo::gateway
