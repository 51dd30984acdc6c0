/*
 * Checks the metrics code from recording to output, mostly on hand-made input. Counters and
 * histograms are fed first and read back as sums or snapshots. The exposition test then takes a
 * snapshot built by hand, so it pins the exact text without depending on how values are recorded.
 * The process tests parse fixed samples of the kernel's text, and one last test reads the running
 * process, where only lower bounds can be asserted.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_figures.hpp"

namespace tarvo::metrics {
namespace {

TEST(Counters, SumsWhatEveryThreadAdded) {
  Counters counters(3);
  std::vector<std::thread> threads;
  // More threads than slots, so some share one: no add may be lost either way.
  for (std::size_t t = 0; t < thread_slots + 4; ++t) {
    threads.emplace_back([&counters] {
      for (int i = 0; i < 1000; ++i) {
        counters.add(0);
        counters.add(2, 3);
      }
    });
  }
  // All threads are joined before the sums are read, so each add has finished and the totals can
  // be compared exactly.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.sum(0), (thread_slots + 4) * 1000);
  // Nothing adds to counter 1, which lies between the two in use, so an add landing on a neighbour
  // would show here.
  EXPECT_EQ(counters.sum(1), 0U);
  EXPECT_EQ(counters.sum(2), (thread_slots + 4) * 3000);
}

TEST(Histograms, CountsEachValueInItsBucketInclusiveOfTheBound) {
  const std::array<double, 3> bounds = {0.01, 0.1, 1};
  Histograms h(bounds, 2);
  struct Case {
    const char* name;
    std::chrono::nanoseconds value;
  };
  const Case cases[] = {
      {"below the first bound", std::chrono::milliseconds(1)},
      {"exactly on a bound", std::chrono::milliseconds(100)},
      {"between bounds", std::chrono::milliseconds(500)},
      {"past every bound", std::chrono::seconds(3)},
      {"negative counts as zero", std::chrono::milliseconds(-5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.observe(1, c.value);
  }
  const HistogramSnapshot s = h.snapshot(1);
  // Each entry also counts the buckets below it. -5 ms (taken as 0) and 1 ms give 2, 100 ms sits
  // on the 0.1 bound and gives 3, and 500 ms gives 4. The 3 s value is past every bound and shows
  // only in count, which is 5.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(s.count, 5U);
  EXPECT_DOUBLE_EQ(s.sum_seconds, 0.001 + 0.1 + 0.5 + 3);
  EXPECT_EQ(h.snapshot(0).count, 0U);  // series are apart
}

TEST(Exposition, WritesFamiliesSamplesAndHistogramsInTheTextFormat) {
  Exposition out;
  out.family("x_total", "counter", "Help with \\ and\nnewline");
  out.sample("x_total", {{"a", "q\"uote\\back\nline"}, {"b", "2"}}, std::uint64_t{7});
  out.family("g", "gauge", "plain");
  out.sample("g", {}, 0.25);
  out.family("h_seconds", "histogram", "h");
  // The count of 4 exceeds the last cumulative entry, 3, so the +Inf line must come from count and
  // not from the last bucket.
  HistogramSnapshot s{{1, 3}, 4, 2.5};
  const std::array<double, 2> bounds = {0.005, 1};
  out.histogram("h_seconds", {{"k", "v"}}, s, bounds);
  EXPECT_EQ(std::move(out).text(),
            "# HELP x_total Help with \\\\ and\\nnewline\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uote\\\\back\\nline\",b=\"2\"} 7\n"
            "# HELP g plain\n"
            "# TYPE g gauge\n"
            "g 0.25\n"
            "# HELP h_seconds h\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{k=\"v\",le=\"0.005\"} 1\n"
            "h_seconds_bucket{k=\"v\",le=\"1\"} 3\n"
            "h_seconds_bucket{k=\"v\",le=\"+Inf\"} 4\n"
            "h_seconds_sum{k=\"v\"} 2.5\n"
            "h_seconds_count{k=\"v\"} 4\n");
}

TEST(Exposition, FormatsNumbersInTheirShortestForm) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.1, "0.1"},
                        {1e21, "1e+21"},
                        {3, "3"},
                        {inf, "+Inf"},
                        {-inf, "-Inf"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing text instead of numbers lets the NaN row work, since NaN never equals itself.
    EXPECT_EQ(format_number(c.value), c.text);
  }
}

TEST(ProcessFigures, ReadsTheStatLineAfterTheLastParenthesis) {
  // Field 2 is a command name holding spaces and a ")"; fields 14, 15, 22 and 24 are the ones read.
  const std::string stat =
      "4242 (odd) name) S 1 4242 4242 0 -1 4194560 1 0 0 0 "
      "150 50 0 0 20 0 9 0 123456 1000000 2500 18446744073709551615\n";
  auto figures = parse_proc_stat(stat);
  ASSERT_TRUE(figures);
  // The first figure is the sum of fields 14 and 15, 150 + 50 = 200. Counting starts after the
  // last parenthesis, where "S" is field 3.
  EXPECT_EQ(*figures, (StatFigures{200, 123456, 2500}));

  struct Case {
    const char* name;
    const char* text;
  };
  const Case refused[] = {
      {"no command name", "4242 S 1"},
      {"too few fields", "4242 (x) S 1 2 3"},
      {"a field that is not a number", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 ab 50 0 0 20 0 9 0 1 1 2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_proc_stat(c.text));
  }
}

TEST(ProcessFigures, FindsTheBootTimeLine) {
  EXPECT_EQ(parse_boot_time("cpu 1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000U);
  EXPECT_FALSE(parse_boot_time("cpu 1 2 3\n"));
  EXPECT_FALSE(parse_boot_time("btime soon\n"));
}

TEST(ProcessFigures, LiveFiguresAreThere) {
  const ProcessFigures p = read_process_figures();
  // An ASSERT, because the lines below dereference these optionals.
  ASSERT_TRUE(p.cpu_seconds && p.resident_bytes && p.open_fds && p.start_time_seconds);
  EXPECT_GT(*p.resident_bytes, 0);
  EXPECT_GE(*p.open_fds, 3);  // at least the standard streams
}

}  // namespace
}  // namespace tarvo::metrics
