/*
 * Pins down how Series reads Prometheus exposition text and turns samples into a total, a mean, a
 * histogram mean or a count for one finish reason. Each table row pairs an input text and an
 * argument with the expected optional; a loop builds a fresh Series from the text, calls one
 * method and passes the result to expect_same. Absent, zero and NaN are kept apart as three
 * different outcomes. The tests share no state, so rows can be added or reordered freely.
 */
#include "telemetry/prometheus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::telemetry {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The meaning of arg depends on the method under test: a full metric name for sum and mean, a
// histogram's base name without suffix for histogram_mean, and a finish reason for sum_where.
struct Case {
  const char* name;
  std::string text;
  std::string arg;
  std::optional<double> expected;  // NaN here means "present and NaN"
};

void expect_same(std::optional<double> got, std::optional<double> want) {
  // ASSERT_EQ returns from this helper on a mismatch, so the dereferences below never touch an
  // empty optional. The caller's loop still goes on to the next case.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  // NaN compares unequal to itself, so an ordinary equality check would fail even when the result
  // is right.
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got)) << *got;
  } else {
    // Allows a few units in the last place, because sums and quotients of decimal fractions are
    // rarely exact in binary. Two infinities of the same sign still compare equal.
    EXPECT_DOUBLE_EQ(*got, *want);
  }
}

TEST(PrometheusSeries, SumReadsOnlyTheNamedMetric) {
  const std::string running = "vllm:num_requests_running";
  // The label set ends at the first closing brace, quoted or not, and the first token after it is
  // the value. For {a="x}y"} 5 the remainder is y"} 5, whose first token is no number, so the line
  // is dropped; for {a="} 7 "} 5 the remainder starts with 7, which is taken. After a bare name a
  // space is required and a tab hides the line, whereas after the brace either will do, or nothing
  // at all.
  const std::vector<Case> cases = {
      {"label sets add up", running + "{engine=\"0\"} 3\n" + running + "{engine=\"1\"} 4\n",
       running, 7.0},
      {"bare sample after one space", running + " 2.5\n", running, 2.5},
      {"zero is present", running + " 0\n", running, 0.0},
      {"negative values", running + " -1.5\n" + running + " 1\n", running, -0.5},
      {"only HELP and TYPE is absent",
       "# HELP " + running + " Number of requests.\n# TYPE " + running + " gauge\n", running,
       std::nullopt},
      {"comment naming the metric is never read", "# " + running + " 9\n", running, std::nullopt},
      {"empty text", "", running, std::nullopt},
      {"html error page", "<html><body>404 page not found</body></html>", running, std::nullopt},
      {"timestamp after the value is ignored", running + "{a=\"b\"} 5 1712345678000\n", running,
       5.0},
      {"tab after the name hides the line", running + "\t5\n", running, std::nullopt},
      {"tab after the label set is fine", running + "{a=\"b\"}\t5\n", running, 5.0},
      {"two spaces after the name", running + "  5\n", running, 5.0},
      {"no space between label set and value", running + "{a=\"b\"}5\n", running, 5.0},
      {"line that is only the name", running + "\n", running, std::nullopt},
      {"name then one space and nothing", running + " \n", running, std::nullopt},
      {"label set without its brace", running + "{a=\"b\" 5\n", running, std::nullopt},
      {"brace inside a label value ends the set early", running + "{a=\"x}y\"} 5\n", running,
       std::nullopt},
      {"brace inside a label value, number right after it", running + "{a=\"}7\"} 5\n", running,
       std::nullopt},
      {"brace then a readable token is taken as the value", running + "{a=\"} 7 \"} 5\n", running,
       7.0},
      {"longer names are other metrics",
       running + "_total 5\n" + running + "_created 1.7e9\n" + running + "x 3\n", running,
       std::nullopt},
      {"case matters", "VLLM:NUM_REQUESTS_RUNNING 5\n", running, std::nullopt},
      {"value that does not read skips only its line",
       running + "{a=\"1\"} five\n" + running + "{a=\"2\"} 4\n", running, 4.0},
      {"NaN makes the sum NaN", running + " 1\n" + running + " NaN\n", running, nan},
      {"+Inf makes it infinite", running + " 1\n" + running + " +Inf\n", running, inf},
      {"leading white space and crlf", "   " + running + " 1\r\n\t" + running + " 2\r\n", running,
       3.0},
      {"no-break space before the line", "\u00a0" + running + " 6\n", running, 6.0},
      {"last line without line feed", running + " 1\n" + running + " 2", running, 3.0},
      {"name must start the line", "x" + running + " 5\n", running, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(Series(c.text).sum(c.arg), c.expected);
  }
}

// A histogram has no sample under its base name, so asking for that name must give nothing instead
// of mixing buckets, count and sum into one figure.
TEST(PrometheusSeries, SumKeepsHistogramSeriesApart) {
  const std::string ttft =
      "# TYPE vllm:time_to_first_token_seconds histogram\n"
      "vllm:time_to_first_token_seconds_bucket{le=\"0.1\"} 3\n"
      "vllm:time_to_first_token_seconds_bucket{le=\"+Inf\"} 4\n"
      "vllm:time_to_first_token_seconds_count 4\n"
      "vllm:time_to_first_token_seconds_sum 0.8\n"
      "vllm:time_to_first_token_seconds_created 1.7e+09\n";
  const Series s(ttft);
  EXPECT_EQ(s.sum("vllm:time_to_first_token_seconds"), std::nullopt);
  EXPECT_EQ(s.sum("vllm:time_to_first_token_seconds_sum"), 0.8);
  EXPECT_EQ(s.sum("vllm:time_to_first_token_seconds_count"), 4.0);
  // Bucket lines are added like any other label sets, 3 + 4 = 7. Buckets are cumulative, so this
  // is not the number of observations, which is 4.
  EXPECT_EQ(s.sum("vllm:time_to_first_token_seconds_bucket"), 7.0);
}

TEST(PrometheusSeries, MeanAveragesOverLabelSets) {
  const std::string kv = "vllm:kv_cache_usage_perc";
  // The divisor is the number of samples that could be read: 0.2 and 0.6 give 0.8 / 2 = 0.4, while
  // 0.2 next to n/a gives 0.2 / 1, not 0.1. With no readable sample the result is absent, so there
  // is no division by zero.
  const std::vector<Case> cases = {
      {"one rank", kv + "{engine=\"0\"} 0.4\n", kv, 0.4},
      {"two ranks", kv + "{engine=\"0\"} 0.2\n" + kv + "{engine=\"1\"} 0.6\n", kv, 0.4},
      {"unreadable samples do not count", kv + "{engine=\"0\"} 0.2\n" + kv + "{engine=\"1\"} n/a\n",
       kv, 0.2},
      {"absent", "# TYPE " + kv + " gauge\n", kv, std::nullopt},
      {"zero is present", kv + " 0\n", kv, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(Series(c.text).mean(c.arg), c.expected);
  }
}

TEST(PrometheusSeries, HistogramMeanDividesSumByCount) {
  const std::string h = "vllm:e2e_request_latency_seconds";
  // Both series are totalled before the division: (10 + 2) / (3 + 1) = 3, where averaging the
  // per-engine means 10/3 and 2 would give about 2.67. A count that is zero, negative or NaN makes
  // the result absent, but a NaN sum over a valid count passes through as NaN.
  const std::vector<Case> cases = {
      {"sum over count", h + "_sum 12\n" + h + "_count 4\n", h, 3.0},
      {"label sets of both add up",
       h + "_sum{engine=\"0\"} 10\n" + h + "_sum{engine=\"1\"} 2\n" + h +
           "_count{engine=\"0\"} 3\n" + h + "_count{engine=\"1\"} 1\n",
       h, 3.0},
      {"buckets are ignored", h + "_bucket{le=\"+Inf\"} 99\n" + h + "_sum 6\n" + h + "_count 2\n",
       h, 3.0},
      {"zero count", h + "_sum 0\n" + h + "_count 0\n", h, std::nullopt},
      {"negative count", h + "_sum 5\n" + h + "_count -1\n", h, std::nullopt},
      {"NaN count", h + "_sum 5\n" + h + "_count NaN\n", h, std::nullopt},
      {"sum without count", h + "_sum 5\n", h, std::nullopt},
      {"count without sum", h + "_count 5\n", h, std::nullopt},
      {"NaN sum is carried", h + "_sum NaN\n" + h + "_count 2\n", h, nan},
      {"nothing", "", h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(Series(c.text).histogram_mean(c.arg), c.expected);
  }
}

TEST(PrometheusSeries, SumWhereFiltersOnFinishReason) {
  const std::string m = "vllm:request_success_total";
  // Shared by the first four rows. The two stop samples add up to 90 + 10 = 100; the _created line
  // carries the same label but must stay out, or its 1.7e+09 would swamp the count.
  const std::string lines = m + "{model_name=\"m\",engine=\"0\",finished_reason=\"stop\"} 90\n" +
                            m + "{finished_reason=\"stop\",engine=\"1\"} 10\n" + m +
                            "{finished_reason=\"length\"} 7\n" + m +
                            "{finished_reason=\"abort\"} 2\n" +
                            "vllm:request_success_created{finished_reason=\"stop\"} 1.7e+09\n";
  // Matching is looser here than in sum: the line has to begin with the metric name, the quoted
  // reason has to match in full, and the value is the last token on the line. That is why a
  // trailing timestamp replaces the value and a trailing word drops the line, while sum would read
  // the 5 in both.
  const std::vector<Case> cases = {
      {"stop wherever the label stands", lines, "stop", 100.0},
      {"length", lines, "length", 7.0},
      {"abort", lines, "abort", 2.0},
      {"reason nobody published", lines, "error", std::nullopt},
      {"the last token is read: a timestamp wins",
       m + "{finished_reason=\"stop\"} 5 1712345678000\n", "stop", 1712345678000.0},
      {"a tab after the name does not matter", m + "\t{finished_reason=\"stop\"}\t5\n", "stop",
       5.0},
      {"longer names with the prefix count too", m + "_extra{finished_reason=\"stop\"} 5\n", "stop",
       5.0},
      {"the name without _total never counts", "vllm:request_success 5 finished_reason=\"stop\"\n",
       "stop", std::nullopt},
      {"prefix of another reason does not match", m + "{finished_reason=\"stopped\"} 5\n", "stop",
       std::nullopt},
      {"unreadable last token skips the line",
       m + "{finished_reason=\"stop\"} 5 # comment\n" + m + "{finished_reason=\"stop\"} 1\n",
       "stop", 1.0},
      {"commented-out sample", "# " + m + "{finished_reason=\"stop\"} 5\n", "stop", std::nullopt},
      {"zero is present", m + "{finished_reason=\"abort\"} 0\r\n", "abort", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(Series(c.text).sum_where(c.arg), c.expected);
  }
}

}  // namespace
}  // namespace tarvo::telemetry
