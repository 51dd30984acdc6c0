#include "runtime/background_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvo::runtime {
namespace {

using namespace std::chrono_literals;

// Many threads post at once; every task runs once, on the loop's thread, each thread's tasks in
// the order they were posted, and a task that throws does not stop the ones after it.
TEST(BackgroundLoop, RunsEveryTaskOfConcurrentPostersInEachPostersOrder) {
  constexpr int posters = 4;
  constexpr int per_poster = 5000;
  BackgroundLoop loop;
  loop.start();

  std::vector<std::vector<int>> seen(posters);  // only the loop's thread writes these
  std::atomic<int> ran{0};
  std::thread::id loop_thread;
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        loop.post([&, p, i](boost::asio::io_context&) {
          loop_thread = std::this_thread::get_id();
          seen[p].push_back(i);
          ran.fetch_add(1);
          if (i == per_poster / 2) throw std::runtime_error("a task failed");
        });
      }
    });
  }
  for (auto& t : threads) t.join();

  std::promise<void> done;
  loop.post([&](boost::asio::io_context&) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  loop.stop();
  loop.join();

  EXPECT_EQ(ran.load(), posters * per_poster);
  EXPECT_NE(loop_thread, std::this_thread::get_id());
  for (int p = 0; p < posters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(per_poster));
    for (int i = 0; i < per_poster; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

// Tasks can start asynchronous work on the loop they are given; what was never run when the
// loop goes away is destroyed with it.
TEST(BackgroundLoop, TasksUseTheLoopAndUnrunTasksAreDestroyed) {
  auto alive = std::make_shared<int>(0);
  {
    BackgroundLoop loop;
    loop.start();
    std::promise<void> fired;
    loop.post([&](boost::asio::io_context& io) {
      auto timer = std::make_shared<boost::asio::steady_timer>(io, 1ms);
      timer->async_wait([timer, &fired](const boost::system::error_code&) { fired.set_value(); });
    });
    ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
    loop.stop();
    loop.join();
    loop.post([alive](boost::asio::io_context&) { ADD_FAILURE() << "ran after stop"; });
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace tarvo::runtime
