/*
 * Feeds pairs of answers to a Scorer and reads the result back from its JSON figures. A pair is
 * one ticket shared by two halves, served and candidate, which may be submitted from different
 * threads and in either order. Scoring happens on the scorer's own thread, so the tests poll the
 * figures until a deadline, except where a pair is dropped at the hand-over.
 */
#include "gateway/scorer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace tarvo::gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both sides get the same answer text, so a scored pair counts as an exact match.
score::RawHalf half(std::shared_ptr<score::PairTicket> ticket, score::Side side) {
  score::RawAnswer raw;
  raw.add_body(R"({"choices":[{"message":{"content":"same"},"finish_reason":"stop"}]})");
  return score::RawHalf{std::move(ticket), side, true, std::move(raw), 5ms};
}

json figures(Scorer& scorer) {
  return json::parse(scorer.body());
}

TEST(Scorer, ScoresHalvesHandedOverFromAnyThreadOnItsOwn) {
  Scorer scorer;
  auto ticket = scorer.ticket("m", std::nullopt, false);
  std::thread other([&] { scorer.submit(half(ticket, score::Side::candidate)); });
  scorer.submit(half(ticket, score::Side::served));
  other.join();
  json f = figures(scorer);
  // Reaching the deadline only ends the loop; the checks below then fail on the last figures read.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       f["pairs"] == 0 && std::chrono::steady_clock::now() < until; f = figures(scorer)) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f["pairs"], 1);
  EXPECT_EQ(f["exact_rate"], 1.0);
  // A ticket made without a cluster is listed under "default".
  EXPECT_EQ(f["by_cluster"].begin().key(), "default");
}

// The thread sleeps after every empty take here; a pair handed over from other threads right as
// it goes to sleep must still wake it.
TEST(Scorer, ASleepingThreadWakesForTheNextHalf) {
  Scorer scorer;
  Scorer::Caps caps;
  caps.idle_takes = 1;
  scorer.set_caps(caps);
  constexpr int pairs = 40;
  for (int i = 0; i < pairs; ++i) {
    auto ticket = scorer.ticket("m", std::nullopt, false);
    std::thread served([&] { scorer.submit(half(ticket, score::Side::served)); });
    std::thread candidate([&] { scorer.submit(half(ticket, score::Side::candidate)); });
    // Both lambdas hold the ticket by reference, so the threads must end before this iteration
    // does.
    served.join();
    candidate.join();
    // Spread the hand-overs over the thread's cycle of taking and sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 4));
  }
  json f = figures(scorer);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       f["pairs"] != pairs && std::chrono::steady_clock::now() < until; f = figures(scorer)) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f["pairs"], pairs);
}

TEST(Scorer, AFullHandOverDropsThePairCountingItOnce) {
  struct Case {
    const char* name;
    Scorer::Caps caps;
  };
  // The first case allows no halves at all; the second has room for 16, but its 8 bytes are fewer
  // than one answer body.
  const Case cases[] = {
      {"no room by count", {0, 1024, 50}},
      {"no room by bytes", {16, 8, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scorer scorer;
    scorer.set_caps(c.caps);
    auto ticket = scorer.ticket("m", "blue", true);
    scorer.submit(half(ticket, score::Side::served));
    scorer.submit(half(ticket, score::Side::candidate));
    // Read without polling: the drop must show once both submits have returned, and two halves of
    // one ticket add 1 to unscored, not 2.
    const json f = figures(scorer);
    EXPECT_EQ(f["unscored"], 1);
    EXPECT_EQ(f["pairs"], 0);
    EXPECT_EQ(f["unpaired"], 0);
  }
}

}  // namespace
}  // namespace tarvo::gateway
