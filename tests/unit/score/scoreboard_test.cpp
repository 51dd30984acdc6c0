/*
 * Offers hand-built halves of answer pairs to a scoreboard and checks the JSON figures it gives
 * back. Both halves of a pair carry the same ticket object, and that is how the tests tie them
 * together. Small builders make whole or streamed raw answers, the halves are offered at a fixed
 * time, and the board's body is parsed as JSON. One test scores complete pairs in either order;
 * the other goes through the ways a pair ends without a score.
 */
#include "score/scoreboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/limits.hpp"

namespace tarvo::score {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
const Scoreboard::TimePoint t0{};

std::shared_ptr<PairTicket> ticket(std::uint64_t id, bool streaming = false) {
  return std::make_shared<PairTicket>(id, "m", std::optional<std::string>("blue"), streaming);
}

std::string whole(const std::string& text, const std::string& finish = "stop") {
  // The count is 4 tokens whatever the text, so two whole answers have a length ratio of 4/4 = 1.0
  // even when their words differ.
  return json{{"choices", {{{"message", {{"content", text}}}, {"finish_reason", finish}}}},
              {"usage", {{"completion_tokens", 4}}}}
      .dump();
}

// Both sides get the same 10 ms, so every scored pair has a latency ratio of 1.0.
RawHalf half(std::shared_ptr<PairTicket> t, Side side, RawAnswer raw, bool ok = true) {
  return RawHalf{std::move(t), side, ok, std::move(raw), 10ms};
}

RawAnswer whole_raw(const std::string& text) {
  RawAnswer raw;
  const std::string body = whole(text);
  // The cut after seven bytes leaves `{"choic`, so neither piece is valid JSON by itself.
  raw.add_body(std::string_view(body).substr(0, 7));  // pieces are joined
  raw.add_body(std::string_view(body).substr(7));
  return raw;
}

RawAnswer streamed_raw(const std::vector<std::string>& pieces) {
  RawAnswer raw;
  for (const auto& p : pieces) {
    raw.add_event(json{{"choices", {{{"delta", {{"content", p}}}}}}}.dump());
  }
  // The closing event has a finish reason but no text. No event carries usage, so a streamed pair
  // has no length ratio.
  raw.add_event(json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump());
  return raw;
}

json figures(Scoreboard& board, Scoreboard::TimePoint now = t0) {
  return json::parse(board.body(now));
}

TEST(Scoreboard, ReadsBothHalvesInEitherOrderAndScoresThePairOnce) {
  struct Case {
    const char* name;
    bool candidate_first;
    bool streaming;
    const char* candidate_text;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"whole, served first, same", false, false, "hello world", true},
      {"whole, candidate first, different", true, false, "hello there", false},
      {"streamed, candidate first, same", true, true, "hello world", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scoreboard board;
    auto t = ticket(1, c.streaming);
    auto raw = [&](const std::string& text) {
      return c.streaming ? streamed_raw({text.substr(0, 3), text.substr(3)}) : whole_raw(text);
    };
    RawHalf served = half(t, Side::served, raw("hello world"));
    RawHalf candidate = half(t, Side::candidate, raw(c.candidate_text));
    // std::move only casts, so the half that is not chosen here stays intact for the second offer.
    board.offer(c.candidate_first ? std::move(candidate) : std::move(served), t0);
    EXPECT_EQ(board.waiting(), 1u);
    board.offer(c.candidate_first ? std::move(served) : std::move(candidate), t0);
    EXPECT_EQ(board.waiting(), 0u);
    const json j = figures(board);
    ASSERT_EQ(j["pairs"], 1);
    EXPECT_EQ(j["exact_rate"], c.exact ? 1.0 : 0.0);
    EXPECT_EQ(j["finish_same_rate"], 1.0);
    const json& recent = j["recent"][0];
    EXPECT_EQ(recent["cluster"], "blue");
    EXPECT_EQ(recent["streaming"], c.streaming);
    EXPECT_EQ(recent["latency_ratio"], 1.0);
    EXPECT_EQ(recent["length_ratio"], c.streaming ? json(nullptr) : json(1.0));
  }
}

TEST(Scoreboard, CountsWhatGivesNoPair) {
  {
    SCOPED_TRACE("a failed mirror beside a 2xx served answer");
    Scoreboard board;
    auto t = ticket(1);
    board.offer(half(t, Side::served, whole_raw("a")), t0);
    board.offer(half(t, Side::candidate, RawAnswer(), false), t0);
    EXPECT_EQ(figures(board)["candidate_failed"], 1);
  }
  {
    SCOPED_TRACE("an answer too long to keep leaves the pair unscored");
    Scoreboard board;
    auto t = ticket(1);
    RawAnswer big;
    // One byte over the limit is enough, and the answer then reports zero bytes kept.
    big.add_body(std::string(limits::scored_raw_bytes + 1, 'x'));
    EXPECT_TRUE(big.too_long());
    EXPECT_EQ(big.bytes(), 0u);
    board.offer(half(t, Side::served, std::move(big)), t0);
    board.offer(half(t, Side::candidate, whole_raw("a")), t0);
    const json j = figures(board);
    EXPECT_EQ(j["pairs"], 0);
    EXPECT_EQ(j["unscored"], 1);
  }
  {
    SCOPED_TRACE("the other half of a pair dropped at the hand-over is let go uncounted");
    Scoreboard board;
    auto t = ticket(1);
    t->dropped = true;
    // No hand-over runs in this test, so it sets the flag and adds the count itself. The late half
    // must leave that count at 1.
    board.count_unscored();
    board.offer(half(t, Side::candidate, whole_raw("a")), t0);
    EXPECT_EQ(board.waiting(), 0u);
    const json j = figures(board);
    EXPECT_EQ(j["unscored"], 1);
    EXPECT_EQ(j["unpaired"], 0);
  }
  {
    SCOPED_TRACE("a half that waits too long is unpaired");
    Scoreboard board;
    board.offer(half(ticket(1), Side::served, whole_raw("a")), t0);
    // The board learns the later time only through this call, so making the figures is what
    // expires the waiting half.
    const json j = figures(board, t0 + limits::pending_half_wait + 1ms);
    EXPECT_EQ(j["unpaired"], 1);
    EXPECT_EQ(board.waiting(), 0u);
  }
}

}  // namespace
}  // namespace tarvo::score
