// The mirror task in-process, against the mock upstream over real sockets: the bounds that a
// production gateway never lowers (deadline, mirrors in flight) set small through AppState,
// and the bounded list of mirror records.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "gateway/app_state.hpp"
#include "gateway/mirror.hpp"
#include "router/router.hpp"
#include "runtime/workers.hpp"
#include "support/programs.hpp"

namespace tarvo::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One event loop on its own thread and a state whose candidate is the given URL.
class MirrorHarness {
 public:
  explicit MirrorHarness(const std::string& candidate_url, Mirrors::Bounds bounds) : workers_(1) {
    router::Backend incumbent{"incumbent", "http://127.0.0.1:9/v1", std::nullopt};
    router::Backend candidate{"candidate", candidate_url, std::nullopt};
    auto client = HttpClient::create();
    if (!client.ok()) throw std::runtime_error(client.error());
    state_ =
        std::make_shared<AppState>(router::Router(incumbent, candidate, router::Phase::shadow()),
                                   client.value(), std::nullopt);
    state_->mirrors().set_bounds(bounds);
    candidate_ = candidate;
    loop_ = std::thread([this] { workers_.run(); });
  }
  ~MirrorHarness() {
    workers_.stop();
    loop_.join();
  }

  void mirror(const std::string& model, const json& mock = json::object(), bool stream = false) {
    mirror_from(workers_.at(0).get_executor(), model, mock, stream);
  }
  void mirror_from(const asio::any_io_executor& executor, const std::string& model,
                   const json& mock = json::object(), bool stream = false) {
    json body = {{"model", model}, {"stream", stream}, {"mock", mock}};
    dispatch_mirror(executor, state_, candidate_, body, body.dump(), {}, model);
  }

  // Mirror tasks go to the workers' background loop, as in the gateway.
  void use_background_loop() { state_->mirrors().set_loop(workers_.background()); }

  // The records once there are at least `count`; fails the test after 30 s.
  std::vector<MirrorRecord> wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto records = state_->mirrors().list();
      if (records.size() >= count) return records;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "waited in vain for " << count << " mirror records";
        return records;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  AppState& state() { return *state_; }

 private:
  runtime::Workers workers_;
  std::shared_ptr<AppState> state_;
  router::Backend candidate_;
  std::thread loop_;
};

// A record of a mirror that got no answer: no status, nothing metered.
void expect_unanswered(const MirrorRecord& r, const std::string& model) {
  EXPECT_EQ(r.backend, "candidate");
  EXPECT_EQ(r.model, model);
  EXPECT_FALSE(r.status.has_value());
  EXPECT_EQ(r.metered, meter::Metered{meter::Unreported{0}});
}

class MirrorBounds : public ::testing::Test {
 protected:
  test::MockUpstream mock_;
};

TEST_F(MirrorBounds, ACandidateThatNeverAnswersIsStoppedAtTheDeadline) {
  MirrorHarness h(mock_.url(), {300ms, 8});
  h.mirror("hung", {{"hang", true}});
  const auto records = h.wait_for(1);
  ASSERT_EQ(records.size(), 1u);
  const MirrorRecord& r = records[0];
  expect_unanswered(r, "hung");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind("mirror stopped at its deadline of 300 ms: upstream candidate "
                           "unreachable: ",
                           0),
            0u)
      << *r.error;
  EXPECT_GE(r.duration_ms, 300u);
}

TEST_F(MirrorBounds, AStreamCutByTheDeadlineKeepsItsStatusAndWhatWasMetered) {
  // The head comes at once, then a text chunk every 400 ms: the deadline falls mid-stream.
  MirrorHarness h(mock_.url(), {2000ms, 8});
  h.mirror("slow", {{"chunks", 100}, {"delay_ms", 400}, {"usage", false}}, /*stream=*/true);
  const auto records = h.wait_for(1);
  ASSERT_EQ(records.size(), 1u);
  const MirrorRecord& r = records[0];
  EXPECT_EQ(r.status, 200);
  const auto* unreported = std::get_if<meter::Unreported>(&r.metered.form);
  ASSERT_NE(unreported, nullptr);
  EXPECT_GE(unreported->deltas, 1u);
  EXPECT_LT(unreported->deltas, 100u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind("mirror stopped at its deadline of 2000 ms: ", 0), 0u) << *r.error;
}

// With a mirror loop set, the task runs there and not on the request's loop: here the
// request's loop is never run, and the mirror still completes through the background loop.
TEST_F(MirrorBounds, MirrorsRunOnTheStatesMirrorLoop) {
  MirrorHarness h(mock_.url(), {2000ms, 8});
  h.use_background_loop();
  asio::io_context never_run;
  h.mirror_from(never_run.get_executor(), "background");
  auto records = h.wait_for(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].model, "background");
  EXPECT_EQ(records[0].status, 200);
  EXPECT_EQ(records[0].error, std::nullopt);
}

TEST_F(MirrorBounds, MirrorsOverTheCapAreShedWithARecordAndSlotsComeBack) {
  MirrorHarness h(mock_.url(), {1500ms, 1});
  h.mirror("holds-the-slot", {{"hang", true}});
  h.mirror("shed");  // the only slot is taken: not sent
  auto records = h.wait_for(1);
  ASSERT_GE(records.size(), 1u);
  const MirrorRecord& shed = records[0];
  expect_unanswered(shed, "shed");
  EXPECT_EQ(shed.duration_ms, 0u);
  EXPECT_EQ(shed.error, "mirror shed: already at the cap of 1 mirrors in flight");

  // Once the first mirror ended at its deadline, its slot serves the next one.
  records = h.wait_for(2);
  EXPECT_EQ(records[1].model, "holds-the-slot");
  h.mirror("after");
  records = h.wait_for(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].model, "after");
  EXPECT_EQ(records[2].status, 200);
  EXPECT_EQ(records[2].error, std::nullopt);
  // The shed one never reached the candidate.
  std::size_t seen = 0;
  for (const auto& request : mock_.requests()) {
    EXPECT_EQ(json::parse(request["body"].get<std::string>())["model"] == "shed", false);
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
}

TEST(MirrorRecords, TheListKeepsTheNewestTenThousand) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  router::Backend b{"incumbent", "http://127.0.0.1:9/v1", std::nullopt};
  AppState state(router::Router(b, b, router::Phase::off()), client.value(), std::nullopt);
  EXPECT_TRUE(state.mirrors().list().empty());
  for (std::uint64_t i = 0; i <= AppState::record_limit; ++i) {
    MirrorRecord r;
    r.backend = "candidate";
    r.duration_ms = i;
    state.mirrors().record(std::move(r));
  }
  const auto records = state.mirrors().list();
  ASSERT_EQ(records.size(), AppState::record_limit);
  EXPECT_EQ(records.front().duration_ms, 1u);  // the first is gone
  EXPECT_EQ(records.back().duration_ms, AppState::record_limit);
}

}  // namespace
}  // namespace tarvo::gateway
