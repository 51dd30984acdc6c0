#include "common/handoff_stack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

struct Item {
  int producer = 0;
  int sequence = 0;
  Item* next = nullptr;
};

TEST(HandoffStack, TakesOldestFirstAndCounts) {
  HandoffStack<Item> stack;
  EXPECT_TRUE(stack.empty());
  EXPECT_TRUE(stack.push(new Item{0, 1}));
  EXPECT_FALSE(stack.push(new Item{0, 2}));
  EXPECT_FALSE(stack.push(new Item{0, 3}));
  std::size_t count = 0;
  Item* list = stack.take_all(&count);
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(count, 3u);
  int expected = 1;
  for (Item* i = list; i != nullptr; i = i->next) EXPECT_EQ(i->sequence, expected++);
  HandoffStack<Item>::delete_all(list);
  // What is left on the stack goes with it (the sanitizer build checks that nothing leaks).
  stack.push(new Item{});
}

// Several threads push while one takes: every item arrives exactly once, and each pusher's items
// arrive in the order it pushed them.
TEST(HandoffStack, ManyPushersOneTakerLoseNothingAndKeepEachPushersOrder) {
  constexpr int pushers = 4;
  constexpr int per_pusher = 20000;
  HandoffStack<Item> stack;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < pushers; ++p) {
    threads.emplace_back([&, p] {
      for (int s = 0; s < per_pusher; ++s) stack.push(new Item{p, s});
      done.fetch_add(1);
    });
  }
  std::vector<int> next(pushers, 0);
  int taken = 0;
  for (;;) {
    const bool finished = done.load() == pushers;  // read before taking: nothing comes after
    for (Item* list = stack.take_all(); list != nullptr;) {
      std::unique_ptr<Item> item(list);
      list = list->next;
      ASSERT_EQ(item->sequence, next[item->producer]) << "pusher " << item->producer;
      ++next[item->producer];
      ++taken;
    }
    if (finished) break;
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, pushers * per_pusher);
  EXPECT_TRUE(stack.empty());
}

}  // namespace
}  // namespace tarvo
