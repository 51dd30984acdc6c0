/*
 * Exercises Pairing, which keeps the first half of a request, served or candidate, until the other
 * side's half arrives under the same id and then returns an outcome for the two. A half can also
 * leave without a partner, by being replaced, by expiring, or by being pushed out when a count or
 * byte cap is reached; offer and expire report how many did. Times are passed in as offsets from a
 * fixed start, so nothing sleeps. The checks on waiting and bytes make sure that the bookkeeping
 * follows each half out.
 */
#include "score/pairing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/limits.hpp"

namespace tarvo::score {
namespace {

using TimePoint = Pairing::TimePoint;
// A fixed start instead of a clock reading, which lets the expiry test hit the limit to the
// millisecond.
const TimePoint t0{};

Half answered(std::string text) {
  Half h;
  h.ok = true;
  h.answer.text = std::move(text);
  return h;
}

// Leaves ok at its default, which the tests rely on being false. The text is there to show that
// Pairing drops it.
Half failed() {
  Half h;
  h.answer.text = "an error body that is never kept";
  return h;
}

TEST(Pairing, HalvesMeetInEitherOrder) {
  struct Case {
    const char* name;
    Side first_side;
    bool first_ok;
    bool second_ok;
    // What the second offer gives: 0 Ready, 1 CandidateFailed, 2 NotCompared.
    std::size_t outcome;
  };
  // The served half decides first: if it failed, the outcome is NotCompared whatever the candidate
  // did. CandidateFailed needs a served half that succeeded. Arrival order must not change either
  // result, hence the mirrored rows.
  const std::vector<Case> cases = {
      {"served first, both 2xx", Side::served, true, true, 0},
      {"candidate first, both 2xx", Side::candidate, true, true, 0},
      {"served 2xx, then the mirror fails", Side::served, true, false, 1},
      {"mirror fails first, then served 2xx", Side::candidate, false, true, 1},
      {"served not 2xx, candidate answered", Side::served, false, true, 2},
      {"candidate answered, served not 2xx", Side::candidate, true, false, 2},
      {"both failed", Side::served, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing pairing;
    const Side second_side = c.first_side == Side::served ? Side::candidate : Side::served;
    // Each text names its side, so a Ready with its two answers swapped is noticed below.
    const std::string first_text = c.first_side == Side::served ? "served" : "candidate";
    const std::string second_text = c.first_side == Side::served ? "candidate" : "served";
    auto first = pairing.offer(7, c.first_side, c.first_ok ? answered(first_text) : failed(), t0);
    // Even a failed first half has to wait, because the outcome depends on the other half too.
    EXPECT_TRUE(std::holds_alternative<Waiting>(first.outcome));
    EXPECT_EQ(pairing.waiting(), 1u);
    auto second = pairing.offer(7, second_side, c.second_ok ? answered(second_text) : failed(), t0);
    // The variant has one alternative ahead of Ready, so the table's 0, 1 and 2 stand for indexes
    // 1, 2 and 3. Reordering the alternatives would break this line.
    EXPECT_EQ(second.outcome.index(), c.outcome + 1);
    EXPECT_EQ(second.unpaired, 0u);
    if (const auto* ready = std::get_if<Ready>(&second.outcome)) {
      EXPECT_EQ(ready->served.text, "served");
      EXPECT_EQ(ready->candidate.text, "candidate");
    }
    EXPECT_EQ(pairing.waiting(), 0u);
    EXPECT_EQ(pairing.bytes(), 0u);
  }
}

TEST(Pairing, RequestsPairOnlyWithTheirOwnHalf) {
  Pairing pairing;
  pairing.offer(1, Side::served, answered("one"), t0);
  pairing.offer(2, Side::served, answered("two"), t0);
  auto got = pairing.offer(2, Side::candidate, answered("two'"), t0);
  ASSERT_TRUE(std::holds_alternative<Ready>(got.outcome));
  EXPECT_EQ(std::get<Ready>(got.outcome).served.text, "two");
  EXPECT_EQ(pairing.waiting(), 1u);

  // A second half from the same side replaces the first, which is unpaired.
  auto again = pairing.offer(1, Side::served, answered("one again"), t0);
  // Two halves from one side do not make a pair, so the newcomer waits in the place of the old
  // one.
  EXPECT_TRUE(std::holds_alternative<Waiting>(again.outcome));
  EXPECT_EQ(again.unpaired, 1u);
  auto done = pairing.offer(1, Side::candidate, answered("x"), t0);
  EXPECT_EQ(std::get<Ready>(done.outcome).served.text, "one again");
}

TEST(Pairing, HalvesThatWaitTooLongExpire) {
  Pairing pairing;
  pairing.offer(1, Side::served, answered("old"), t0);
  pairing.offer(2, Side::candidate, answered("newer"), t0 + std::chrono::minutes(1));
  // The limit itself still counts as in time. One millisecond later request 1 goes, while request
  // 2, offered a minute after it, stays.
  EXPECT_EQ(pairing.expire(t0 + limits::pending_half_wait), 0u);  // not longer than the wait
  EXPECT_EQ(pairing.expire(t0 + limits::pending_half_wait + std::chrono::milliseconds(1)), 1u);
  EXPECT_EQ(pairing.waiting(), 1u);
  // The expired half's partner finds nothing and waits in turn.
  auto late = pairing.offer(1, Side::candidate, answered("late"), t0 + std::chrono::minutes(7));
  EXPECT_TRUE(std::holds_alternative<Waiting>(late.outcome));
  // By now the half of request 2 is 19 minutes old and the late one 13, and both are past the
  // wait.
  EXPECT_EQ(pairing.expire(t0 + std::chrono::minutes(20)), 2u);
  EXPECT_EQ(pairing.waiting(), 0u);
  EXPECT_EQ(pairing.bytes(), 0u);
}

TEST(Pairing, CountCapDropsTheOldestHalf) {
  Pairing pairing;
  // Fills the count cap exactly without a drop, so the next offer is the first one over it.
  for (std::uint64_t id = 0; id < limits::pending_halves; ++id) {
    ASSERT_EQ(pairing.offer(id, Side::served, answered("a"), t0).unpaired, 0u);
  }
  auto over = pairing.offer(limits::pending_halves, Side::served, answered("b"), t0);
  EXPECT_EQ(over.unpaired, 1u);
  EXPECT_EQ(pairing.waiting(), limits::pending_halves);
  // Request 0 was the one dropped (its partner now waits and pushes out request 1); request 2
  // still pairs.
  EXPECT_TRUE(std::holds_alternative<Waiting>(
      pairing.offer(0, Side::candidate, answered("a"), t0).outcome));
  EXPECT_TRUE(
      std::holds_alternative<Ready>(pairing.offer(2, Side::candidate, answered("a"), t0).outcome));
}

TEST(Pairing, ByteCapDropsOldestAndRefusesWhatCanNeverFit) {
  Pairing pairing;
  const std::string quarter(limits::pending_half_bytes / 4, 'q');
  for (std::uint64_t id = 0; id < 3; ++id) {
    ASSERT_EQ(pairing.offer(id, Side::served, answered(quarter), t0).unpaired, 0u);
  }
  EXPECT_LE(pairing.bytes(), limits::pending_half_bytes);
  // A fourth quarter plus the entries' own weight no longer fits: the oldest goes.
  auto fourth = pairing.offer(3, Side::served, answered(quarter + quarter), t0);
  // The new text is two quarters long, which with the three waiting would make five quarters of
  // the cap. The check is a lower bound, as the number dropped also depends on what each entry
  // weighs beyond its text.
  EXPECT_GE(fourth.unpaired, 1u);
  EXPECT_LE(pairing.bytes(), limits::pending_half_bytes);
  EXPECT_TRUE(std::holds_alternative<Waiting>(
      pairing.offer(0, Side::candidate, answered("x"), t0).outcome));

  Pairing empty;
  // The text alone is as large as the whole cap, so with the entry's own weight it cannot fit even
  // when nothing else waits. It is turned away and counted as unpaired itself.
  auto huge =
      empty.offer(9, Side::served, answered(std::string(limits::pending_half_bytes, 'h')), t0);
  EXPECT_EQ(huge.unpaired, 1u);
  EXPECT_EQ(empty.waiting(), 0u);
  EXPECT_EQ(empty.bytes(), 0u);
}

TEST(Pairing, AFailedHalfKeepsNoText) {
  Pairing pairing;
  pairing.offer(1, Side::candidate, failed(), t0);
  // Comparing with the weight of an empty Half avoids a fixed number here; had the error text been
  // kept, the total would be larger.
  EXPECT_EQ(pairing.bytes(), Pairing::weight(Half{}));
}

}  // namespace
}  // namespace tarvo::score
