/*
 * Checks the rolling summary of scored pairs, from its statistics to its JSON. The interval and
 * quantile functions are tested alone first, and the later expectations build on them. Pairs made
 * by a small helper are then added to an Agreement, and its figures are compared overall, per
 * cluster and in the list of recent pairs. Member order and nulls are tested as well as values,
 * since the output has a fixed shape. The last tests cover the limits: old pairs leaving the
 * window, and long or malformed names.
 */
#include "score/agreement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/limits.hpp"

namespace tarvo::score {
namespace {

using Json = nlohmann::ordered_json;

// Relies on ordered_json, which keeps members in insertion order. With plain nlohmann::json the
// keys would come back sorted, and the order checks would mean nothing.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Fixes the model to "m" and streaming to false; tests that need other values set them on the
// returned pair.
ScoredPair pair(std::optional<std::string> cluster, bool exact, double chrf,
                std::optional<ToolCallAgreement> tools, bool finish_same,
                std::optional<double> latency, std::optional<double> length) {
  return {"m", std::move(cluster), false,
          Comparison{exact, chrf, tools, finish_same, latency, length}};
}

TEST(Agreement, WilsonInterval) {
  // Closed forms at the ends: k = 0 gives [0, z²/(n + z²)], k = n gives [n/(n + z²), 1];
  // 5 of 10 is the textbook [0.2366, 0.7634].
  const double z2 = 1.959963984540054 * 1.959963984540054;
  struct Case {
    const char* name;
    std::uint64_t k;
    std::uint64_t n;
    double low;
    double high;
    double tolerance;
  };
  // With z² about 3.8415, none of ten ends at 3.8415 / 13.8415, about 0.2775, and one of one
  // starts at 1 / 4.8415, about 0.2065. The half row has a wider tolerance because its literals
  // carry only four digits.
  const std::vector<Case> cases = {
      {"none of ten", 0, 10, 0.0, z2 / (10 + z2), 1e-12},
      {"all of ten", 10, 10, 10 / (10 + z2), 1.0, 1e-12},
      {"half of ten", 5, 10, 0.2366, 0.7634, 1e-4},
      {"one of one", 1, 1, 1 / (1 + z2), 1.0, 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ci = wilson_interval(c.k, c.n);
    EXPECT_NEAR(ci[0], c.low, c.tolerance);
    EXPECT_NEAR(ci[1], c.high, c.tolerance);
    // Checked without tolerance: rounding must not push an end outside 0 to 1, which the
    // comparisons above would let pass.
    EXPECT_GE(ci[0], 0.0);
    EXPECT_LE(ci[1], 1.0);
  }
}

TEST(Agreement, QuantilesInterpolateBetweenRanks) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double q;
    std::optional<double> expected;
  };
  // The rank is q · (n − 1) in the sorted values, with linear interpolation between neighbours.
  // For 1 2 3 4, q = 0.1 gives rank 0.3 and so 1.3, and q = 0.95 gives rank 2.85 and so 3.85. The
  // inputs are unsorted, so the function has to order them itself.
  const std::vector<Case> cases = {
      {"nothing", {}, 0.5, std::nullopt},
      {"one value", {7.0}, 0.95, 7.0},
      {"median of an even count", {4.0, 1.0, 3.0, 2.0}, 0.5, 2.5},
      {"tenth percentile", {4.0, 1.0, 3.0, 2.0}, 0.1, 1.3},
      {"ninety-fifth percentile", {4.0, 1.0, 3.0, 2.0}, 0.95, 3.85},
      {"lowest", {4.0, 1.0}, 0.0, 1.0},
      {"highest", {4.0, 1.0}, 1.0, 4.0},
  };
  // Copies each case, so whatever the call does to the values leaves the const table alone.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quantile(c.values, c.q);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-12);
    }
  }
}

TEST(Agreement, EmptyWindowHasNullFigures) {
  // With no pairs a rate has no denominator, so it is null and not 0, which would read as total
  // disagreement. Plain counts stay 0, and the containers are empty but present.
  const Agreement agreement;
  EXPECT_EQ(agreement.body(),
            R"({"pairs":0,"window":10000,"exact_rate":null,"exact_rate_ci":null,)"
            R"("chrf":{"mean":null,"p10":null,"p50":null,"p90":null},)"
            R"("tool_calls":{"pairs":0,"same_rate":null},"finish_same_rate":null,)"
            R"("latency_ratio":{"p50":null,"p95":null},"length_ratio":{"p50":null,"p95":null},)"
            R"("candidate_failed":0,"unpaired":0,"unscored":0,"by_cluster":{},"recent":[]})");
}

// The figures of one group of pairs, as the endpoint gives them.
struct Figures {
  const char* name;
  std::uint64_t pairs;
  // A count, not a rate: expect_figures derives both the rate and its interval from it, so pairs
  // must not be 0.
  std::uint64_t exact;
  std::array<std::optional<double>, 4> chrf;  // mean, p10, p50, p90
  std::uint64_t tool_pairs;
  // Empty when no pair in the group has a tool-call result, which must appear as null.
  std::optional<double> tool_same_rate;
  double finish_same_rate;
  std::array<std::optional<double>, 2> latency;  // p50, p95
  std::array<std::optional<double>, 2> length;
};

void expect_near_or_null(const Json& got, std::optional<double> expected, const char* what) {
  SCOPED_TRACE(what);
  if (!expected) {
    EXPECT_TRUE(got.is_null()) << got.dump();
  } else {
    // ASSERT stops this helper before get would throw on a value that is not a number. It returns
    // from the helper only, so the caller goes on to the next figure.
    ASSERT_TRUE(got.is_number()) << got.dump();
    EXPECT_NEAR(got.get<double>(), *expected, 1e-9);
  }
}

void expect_figures(const Json& j, const Figures& f) {
  SCOPED_TRACE(f.name);
  // The first members, in this order (the whole object has more after them).
  const std::vector<std::string> names = keys(j);
  // The minimum keeps the end iterator inside the vector when members are missing, so the
  // comparison below fails cleanly instead of reading past the end.
  const std::vector<std::string> leading(names.begin(),
                                         names.begin() + std::min<std::size_t>(9, names.size()));
  EXPECT_EQ(leading, (std::vector<std::string>{"pairs", "window", "exact_rate", "exact_rate_ci",
                                               "chrf", "tool_calls", "finish_same_rate",
                                               "latency_ratio", "length_ratio"}));
  EXPECT_EQ(j["pairs"], f.pairs);
  EXPECT_EQ(j["window"], limits::agreement_window);
  expect_near_or_null(j["exact_rate"], double(f.exact) / double(f.pairs), "exact_rate");
  // Uses the function under test elsewhere, so this checks that the right counts reach it; the
  // formula itself is covered by WilsonInterval.
  const auto ci = wilson_interval(f.exact, f.pairs);
  expect_near_or_null(j["exact_rate_ci"][0], ci[0], "ci low");
  expect_near_or_null(j["exact_rate_ci"][1], ci[1], "ci high");
  EXPECT_EQ(keys(j["chrf"]), (std::vector<std::string>{"mean", "p10", "p50", "p90"}));
  expect_near_or_null(j["chrf"]["mean"], f.chrf[0], "chrf mean");
  expect_near_or_null(j["chrf"]["p10"], f.chrf[1], "chrf p10");
  expect_near_or_null(j["chrf"]["p50"], f.chrf[2], "chrf p50");
  expect_near_or_null(j["chrf"]["p90"], f.chrf[3], "chrf p90");
  EXPECT_EQ(keys(j["tool_calls"]), (std::vector<std::string>{"pairs", "same_rate"}));
  EXPECT_EQ(j["tool_calls"]["pairs"], f.tool_pairs);
  expect_near_or_null(j["tool_calls"]["same_rate"], f.tool_same_rate, "tool same_rate");
  expect_near_or_null(j["finish_same_rate"], f.finish_same_rate, "finish_same_rate");
  EXPECT_EQ(keys(j["latency_ratio"]), (std::vector<std::string>{"p50", "p95"}));
  expect_near_or_null(j["latency_ratio"]["p50"], f.latency[0], "latency p50");
  expect_near_or_null(j["latency_ratio"]["p95"], f.latency[1], "latency p95");
  EXPECT_EQ(keys(j["length_ratio"]), (std::vector<std::string>{"p50", "p95"}));
  expect_near_or_null(j["length_ratio"]["p50"], f.length[0], "length p50");
  expect_near_or_null(j["length_ratio"]["p95"], f.length[1], "length p95");
}

TEST(Agreement, FiguresOverallAndByCluster) {
  const auto same = ToolCallAgreement::same;
  const auto different = ToolCallAgreement::different;
  Agreement agreement;
  agreement.add(pair(std::nullopt, true, 100.0, same, true, 1.0, 1.0));
  // An absent ratio is left out of its quantiles and not taken as 0: of the four pairs, three have
  // a length ratio and three a latency ratio.
  agreement.add(pair(std::nullopt, false, 50.0, different, false, 3.0, std::nullopt));
  agreement.add(pair("eu", false, 20.0, std::nullopt, true, std::nullopt, 2.0));
  agreement.add(pair("eu", true, 90.0, std::nullopt, true, 2.0, 0.5));
  agreement.count_candidate_failed();
  agreement.count_unpaired();
  agreement.count_unpaired(2);
  agreement.count_unscored();
  const Json j = agreement.json();

  EXPECT_EQ(keys(j), (std::vector<std::string>{"pairs", "window", "exact_rate", "exact_rate_ci",
                                               "chrf", "tool_calls", "finish_same_rate",
                                               "latency_ratio", "length_ratio", "candidate_failed",
                                               "unpaired", "unscored", "by_cluster", "recent"}));
  // chrF sorted 20 50 90 100; latency 1 2 3; length 0.5 1 2 (positions q · (n − 1)).
  const std::vector<Figures> figures = {
      {"overall", 4, 2, {65.0, 29.0, 70.0, 97.0}, 2, 0.5, 0.75, {2.0, 2.9}, {1.0, 1.9}},
      {"default", 2, 1, {75.0, 55.0, 75.0, 95.0}, 2, 0.5, 0.5, {2.0, 2.9}, {1.0, 1.0}},
      {"eu", 2, 1, {55.0, 27.0, 55.0, 83.0}, 0, std::nullopt, 1.0, {2.0, 2.0}, {1.25, 1.925}},
  };
  // The chrF mean is 260 / 4 = 65, and p10 has rank 0.3 between 20 and 50, giving 29. One of two
  // tool pairs is the same, giving 0.5, and three of four finishes match, giving 0.75.
  expect_figures(j, figures[0]);
  EXPECT_EQ(j["candidate_failed"], 1);
  // One call without an argument counts 1 and the other adds 2.
  EXPECT_EQ(j["unpaired"], 3);
  EXPECT_EQ(j["unscored"], 1);
  // Pairs without a cluster are grouped under the name "default".
  EXPECT_EQ(keys(j["by_cluster"]), (std::vector<std::string>{"default", "eu"}));
  expect_figures(j["by_cluster"]["default"], figures[1]);
  // The length ratios 0.5 and 2 give a p50 of 1.25 and a p95 of 0.5 + 0.95 · 1.5 = 1.925. With no
  // tool pairs, the same rate is null.
  expect_figures(j["by_cluster"]["eu"], figures[2]);

  ASSERT_EQ(j["recent"].size(), 4u);
  const Json& first = j["recent"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"model", "cluster", "streaming", "exact", "chrf",
                                                   "tool_calls", "finish_same", "latency_ratio",
                                                   "length_ratio"}));
  EXPECT_EQ(first.dump(), R"({"model":"m","cluster":"default","streaming":false,"exact":true,)"
                          R"("chrf":100.0,"tool_calls":"same","finish_same":true,)"
                          R"("latency_ratio":1.0,"length_ratio":1.0})");
  // Recent pairs are listed oldest first, so index 2 is the third one added. Its missing tool
  // result and latency appear as null, with the keys kept.
  EXPECT_EQ(j["recent"][2].dump(),
            R"({"model":"m","cluster":"eu","streaming":false,"exact":false,"chrf":20.0,)"
            R"("tool_calls":null,"finish_same":true,"latency_ratio":null,"length_ratio":2.0})");
}

TEST(Agreement, WindowKeepsTheMostRecentPairs) {
  Agreement agreement;
  const std::size_t extra = 50;
  for (std::size_t i = 0; i < limits::agreement_window + extra; ++i) {
    // Only the first 50 pairs are not exact, and those are the ones that must be pushed out.
    ScoredPair p = pair(std::nullopt, i >= extra, 80.0, std::nullopt, true, 1.0, 1.0);
    p.model = "m" + std::to_string(i);
    p.streaming = i % 2 == 0;
    agreement.add(std::move(p));
  }
  const Json j = agreement.json();
  EXPECT_EQ(j["pairs"], limits::agreement_window);
  // A single old pair left behind would pull the rate below 1.
  EXPECT_EQ(j["exact_rate"], 1.0);  // the first pairs, not exact, have left the window
  EXPECT_EQ(j["by_cluster"]["default"]["pairs"], limits::agreement_window);
  const Json& recent = j["recent"];
  ASSERT_EQ(recent.size(), limits::agreement_recent);
  const std::size_t last = limits::agreement_window + extra - 1;
  // The names carry the index, so the first and last entries prove which stretch is kept: the
  // newest agreement_recent pairs, ending at m10049 for a window of 10000.
  EXPECT_EQ(recent.front()["model"], "m" + std::to_string(last + 1 - limits::agreement_recent));
  EXPECT_EQ(recent.back()["model"], "m" + std::to_string(last));
  EXPECT_EQ(recent.back()["streaming"], last % 2 == 0);
}

TEST(Agreement, NamesAreCutAndMadeValidText) {
  Agreement agreement;
  ScoredPair long_names = pair(std::string(300, 'c'), true, 100.0, std::nullopt, true, 1.0, 1.0);
  // In UTF-8 é takes two bytes, so a plain byte cut would keep half of it. The whole character is
  // dropped instead, which leaves one byte less than the limit.
  long_names.model = std::string(limits::kept_client_string - 1, 'x') + "é";  // é straddles the cut
  agreement.add(std::move(long_names));
  ScoredPair bad = pair(std::nullopt, true, 100.0, std::nullopt, true, 1.0, 1.0);
  bad.model = "bad\xff";
  agreement.add(std::move(bad));

  // Parses the text form, which throws on invalid UTF-8, so this line also shows that the raw 0xff
  // byte did not reach the output.
  const Json j = Json::parse(agreement.body());
  EXPECT_EQ(j["recent"][0]["model"], std::string(limits::kept_client_string - 1, 'x'));
  EXPECT_EQ(j["recent"][0]["cluster"], std::string(limits::kept_client_string, 'c'));
  // The grouping key is cut to the same length as the name in the recent list, so the two can be
  // matched.
  EXPECT_TRUE(j["by_cluster"].contains(std::string(limits::kept_client_string, 'c')));
  // An invalid byte is replaced by U+FFFD, and the readable part of the name stays.
  EXPECT_EQ(j["recent"][1]["model"], "bad\uFFFD");
}

}  // namespace
}  // namespace tarvo::score
