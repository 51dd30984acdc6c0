// The shared state's request records (bounded, oldest evicted, JSON form), its admin token,
// and the completion guard of streamed requests.

#include "gateway/app_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "gateway/finish_on_drop.hpp"

namespace tarvo::gateway {
namespace {

using nlohmann::json;

// One backend plays both sides and the phase is off. The tests here send no request through the
// router, so the address is never contacted.
router::Router test_router() {
  router::Backend incumbent{"incumbent", "http://127.0.0.1:9/v1", std::nullopt};
  return router::Router(incumbent, incumbent, router::Phase::off());
}

// The token is handed over explicitly, even when it is `nullopt`. The environment test below
// builds its state without this argument instead.
std::shared_ptr<AppState> test_state(std::optional<std::string> token = std::nullopt) {
  return std::make_shared<AppState>(test_router(), HttpClient::create().value(), std::move(token));
}

// `Unreported{0}` is the starting point for an answer whose token usage has not been seen; the
// guard tests below watch this count.
Record record_with_status(std::uint16_t status) {
  Record r;
  r.backend = "incumbent";
  r.reason = router::reasons::off;
  r.model = "m";
  r.status = status;
  r.metered = meter::Metered{meter::Unreported{0}};
  return r;
}

TEST(RecordJson, MembersInDeclarationOrder) {
  Record r;
  r.backend = "incumbent";
  r.mirrored_to = "candidate";
  r.reason = router::reasons::shadow;
  r.model = "gpt \"x\"";
  r.streaming = true;
  r.status = 401;
  // The largest 64-bit value must come out with all its digits, which a detour through a double
  // would lose.
  r.duration_ms = 18446744073709551615ull;
  r.metered = meter::Metered{meter::Reported{12, 30}};
  std::string out;
  r.append_json(out);
  EXPECT_EQ(out,
            "{\"backend\":\"incumbent\",\"failed_over\":false,\"mirrored_to\":\"candidate\","
            "\"reason\":\"shadow — candidate scored, never served\",\"model\":\"gpt \\\"x\\\"\","
            "\"streaming\":true,\"status\":401,\"duration_ms\":18446744073709551615,"
            "\"metered\":{\"kind\":\"reported\",\"prompt_tokens\":12,\"completion_tokens\":30}}");
  Record plain = record_with_status(200);
  // `append_json` adds to what is already there, so without clearing, the buffer would hold two
  // objects and fail to parse.
  out.clear();
  plain.append_json(out);
  EXPECT_EQ(json::parse(out)["mirrored_to"], nullptr);
}

// Durations serve as serial numbers. The loop stores 0 to 10000, which is 10001 records, one more
// than is kept; number 0 drops out and the list runs from 1 at the front to 10000 at the back.
TEST(AppStateRecords, KeepsTheNewest10000OldestFirst) {
  auto state = test_state();
  EXPECT_TRUE(state->records().empty());
  for (int i = 0; i < 10001; ++i) {
    Record r = record_with_status(200);
    r.duration_ms = static_cast<std::uint64_t>(i);
    state->record(std::move(r));
  }
  auto list = state->records();
  ASSERT_EQ(list.size(), 10000u);
  EXPECT_EQ(list.front().duration_ms, 1u);  // the first record was evicted
  EXPECT_EQ(list.back().duration_ms, 10000u);
}

// `records()` returns a copy, so a list taken earlier does not grow when another request is
// recorded.
TEST(AppStateRecords, CopiesAreSnapshots) {
  auto state = test_state();
  state->record(record_with_status(200));
  auto snapshot = state->records();
  state->record(record_with_status(500));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(state->records().size(), 2u);
  EXPECT_EQ(json::parse(json_array(state->records()))[1]["status"], 500);
}

// A variable set to the empty string counts as no token at all, so an empty setting never becomes
// an empty token that a request could match.
TEST(AppStateAdminToken, ReadFromTheEnvironmentUnlessEmpty) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"unset", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"set", "s3cret", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `setenv` needs a real string, so the unset case has to remove the variable instead.
    if (c.value == nullptr) {
      unsetenv("TARVO_ADMIN_TOKEN");
    } else {
      setenv("TARVO_ADMIN_TOKEN", c.value, 1);
    }
    // The state is built after the variable has been changed, and without a token argument, so
    // that the token comes from the environment.
    AppState state(test_router(), HttpClient::create().value());
    EXPECT_EQ(state.control().admin_token(), c.token);
  }
  // The environment belongs to the whole process; removing the variable keeps the last row's value
  // away from tests that run later.
  unsetenv("TARVO_ADMIN_TOKEN");
}

// The first `finish` writes the record and settles its metering. The second chunk comes after it
// and is not counted, so the result is `Unreported{1}` and not 2, and neither the second `finish`
// nor the destructor adds another record.
TEST(FinishOnDrop, RecordsOnceWithWhatWasMetered) {
  auto state = test_state();
  {
    FinishOnDrop guard(state, record_with_status(200), std::nullopt, now());
    guard.observe(sse::Data{R"({"choices":[{"delta":{"content":"a"}}]})"});
    guard.finish();
    guard.observe(sse::Data{R"({"choices":[{"delta":{"content":"b"}}]})"});
    guard.finish();
  }  // dropping it after finishing adds nothing
  auto list = state->records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].metered, (meter::Metered{meter::Unreported{1}}));
}

// A guard that is never finished by hand still writes its record on destruction. Both guards die
// at the end of the block, yet only the one now holding the record may write it; otherwise the
// list would have two entries.
TEST(FinishOnDrop, DroppingFinishes) {
  auto state = test_state();
  {
    FinishOnDrop guard(state, record_with_status(503), std::nullopt, now());
    FinishOnDrop moved(std::move(guard));  // the moved-from guard records nothing
  }
  auto list = state->records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, 503);
  EXPECT_EQ(list[0].metered, (meter::Metered{meter::Unreported{0}}));
}

}  // namespace
}  // namespace tarvo::gateway
