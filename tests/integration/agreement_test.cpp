// Scoring of mirrored requests over real sockets: in shadow, the candidate's answers are
// compared with the served ones, whole and streamed, and GET /metrics/agreement reports the
// figures, per cluster, with failures and a candidate that never answers counted apart.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

HttpResponse ask(std::uint16_t port, const std::string& cluster, bool stream, const json& mock) {
  const json body = {{"model", "m"},
                     {"stream", stream},
                     {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                     {"mock", mock}};
  return http_request(port, "POST", "/v1/chat/completions", body.dump(),
                      {{"content-type", "application/json"}, {"x-tarvo-cluster", cluster}});
}

TEST(Agreement, ScoresTheCandidatesAnswersPerCluster) {
  MockUpstream incumbent;
  MockUpstream candidate({"--role", "candidate"});
  Gateway gw({"--upstream", incumbent.url(), "--candidate", candidate.url(), "--no-capture"});

  {
    SCOPED_TRACE("before any mirror: the figures' document, compact, with nothing to show");
    auto r = http_request(gw.port(), "GET", "/metrics/agreement");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body.rfind(R"({"pairs":0,"window":10000,"exact_rate":null,)", 0), 0u) << r.body;
    const json empty = json::parse(r.body);
    EXPECT_EQ(empty["by_cluster"], json::object());
    EXPECT_EQ(empty["recent"], json::array());
  }

  struct Case {
    std::string cluster;  // one cluster per case, so by_cluster keeps them apart
    bool stream;
    json mock;  // "candidate" holds what the candidate answers differently
    bool exact;
    bool chrf_full;
    json tool_same_rate;  // null: no tool called
    double finish_same_rate;
  };
  const json text = "the quick brown fox jumps";
  const std::vector<Case> cases = {
      {"same-whole", false, {{"text", text}}, true, true, nullptr, 1.0},
      {"same-stream", true, {{"text", text}, {"chunks", 2}}, true, true, nullptr, 1.0},
      {"fixed-text",
       false,
       {{"text", text}, {"candidate", {{"text", "nothing alike"}}}},
       false,
       false,
       nullptr,
       1.0},
      {"word-dropped",
       true,
       {{"text", text}, {"candidate", {{"drop_word", 2}}}},
       false,
       false,
       nullptr,
       1.0},
      {"other-tool",
       false,
       {{"tool", "lookup"}, {"candidate", {{"tool", "search"}}}},
       true,
       true,
       0.0,
       1.0},
      {"tool-args-reordered",
       true,
       {{"tool", "lookup"},
        {"tool_arguments", R"({"a":1,"b":[2]})"},
        {"candidate", {{"tool_arguments", R"({ "b": [2], "a": 1 })"}}}},
       true,
       true,
       1.0,
       1.0},
      {"other-finish",
       false,
       {{"candidate", {{"finish_reason", "length"}}}},
       true,
       true,
       nullptr,
       0.0},
      {"slower", true, {{"candidate", {{"head_delay_ms", 300}}}}, true, true, nullptr, 1.0},
  };
  for (const auto& c : cases) {
    auto r = ask(gw.port(), c.cluster, c.stream, c.mock);
    ASSERT_EQ(r.status, 200) << c.cluster << ": " << r.body;
  }
  // A candidate that fails leaves no pair, only a count.
  ASSERT_EQ(ask(gw.port(), "failing", false, {{"candidate", {{"status", 500}}}}).status, 200);
  ASSERT_EQ(ask(gw.port(), "failing", true, {{"candidate", {{"status", 503}}}}).status, 200);

  const json figures = wait_for_agreement(gw.port(), cases.size() + 2);
  EXPECT_EQ(figures["pairs"], cases.size());
  EXPECT_EQ(figures["candidate_failed"], 2);
  EXPECT_EQ(figures["unpaired"], 0);
  EXPECT_EQ(figures["unscored"], 0);
  EXPECT_FALSE(figures["by_cluster"].contains("failing"));
  ASSERT_EQ(figures["recent"].size(), cases.size());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    const json& f = figures["by_cluster"][c.cluster];
    ASSERT_EQ(f["pairs"], 1) << figures.dump();
    EXPECT_EQ(f["exact_rate"], c.exact ? 1.0 : 0.0);
    const json& ci = f["exact_rate_ci"];
    EXPECT_TRUE(ci[0].get<double>() <= f["exact_rate"].get<double>() &&
                f["exact_rate"].get<double>() <= ci[1].get<double>());
    const double chrf = f["chrf"]["p50"];
    if (c.chrf_full) {
      EXPECT_EQ(chrf, 100.0);
    } else {
      EXPECT_LT(chrf, 100.0);
    }
    EXPECT_EQ(f["tool_calls"]["pairs"], c.tool_same_rate.is_null() ? 0 : 1);
    EXPECT_EQ(f["tool_calls"]["same_rate"], c.tool_same_rate);
    EXPECT_EQ(f["finish_same_rate"], c.finish_same_rate);
    EXPECT_EQ(f["length_ratio"]["p50"], 1.0);  // the mock reports the same usage for both

    json recent;
    for (const auto& pair : figures["recent"]) {
      if (pair["cluster"] == c.cluster) recent = pair;
    }
    ASSERT_TRUE(recent.is_object());
    EXPECT_EQ(recent["model"], "m");
    EXPECT_EQ(recent["streaming"], c.stream);
    EXPECT_EQ(recent["exact"], c.exact);
  }
  // Served at once, the slower candidate's copy took at least its 300 ms head delay.
  EXPECT_GT(figures["by_cluster"]["slower"]["latency_ratio"]["p50"].get<double>(), 1.0);
  // A word dropped keeps most character n-grams; a fixed text shares few.
  EXPECT_GT(figures["by_cluster"]["word-dropped"]["chrf"]["p50"].get<double>(),
            figures["by_cluster"]["fixed-text"]["chrf"]["p50"].get<double>());
}

TEST(Agreement, ACandidateThatNeverAnswersHoldsNoMoreThanTheMirrorsInFlight) {
  MockUpstream incumbent;
  MockUpstream candidate({"--variant", R"({"hang":true})"});
  Gateway gw({"--upstream", incumbent.url(), "--candidate", candidate.url(), "--no-capture"});
  const std::size_t requests = limits::mirrors_in_flight + 20;
  for (std::size_t i = 0; i < requests; ++i) {
    ASSERT_EQ(ask(gw.port(), "stuck", i % 2 == 1, json::object()).status, 200);
  }
  // The copies past the cap of mirrors in flight are shed, and their pairs settled at once as
  // failed; the served halves of the hanging ones wait, none scored and none dropped.
  const json figures = wait_for_agreement(gw.port(), requests - limits::mirrors_in_flight);
  EXPECT_EQ(figures["candidate_failed"], requests - limits::mirrors_in_flight);
  EXPECT_EQ(figures["pairs"], 0);
  EXPECT_EQ(figures["unpaired"], 0);
  EXPECT_EQ(figures["unscored"], 0);
}

}  // namespace
}  // namespace tarvo::test
