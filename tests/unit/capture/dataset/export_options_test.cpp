// The export's command line, its sample and its texts.

#include "capture/dataset/export_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "capture/dataset/export_report.hpp"
#include "capture/dataset/reservoir.hpp"

namespace tarvo::capture {
namespace {

// The result is a variant holding the options, a request for help, or the error text as a string.
ExportArgs parse(const std::vector<std::string_view>& args) {
  return parse_export_args(args);
}

TEST(ExportOptions, ReadsEveryOptionInBothForms) {
  // Logs are mixed in among the options to test what consumes the next argument. "k.key" belongs
  // to --key, so "a.log" after it is a log; --dedupe takes no value, so "b.log" is a log as well.
  auto parsed = parse({"--format=prompts",
                       "--key",
                       "k.key",
                       "a.log",
                       "--backend",
                       "incumbent",
                       "--model=m1",
                       "--model",
                       "m2",
                       "--drop-redacted",
                       "--dedupe",
                       "b.log",
                       "--holdout",
                       "2.5",
                       "--holdout-out=h.jsonl",
                       "--out",
                       "o.jsonl",
                       "--sample",
                       "100",
                       "--seed=7"});
  // GoogleTest evaluates the streamed message only on failure, so std::get<std::string> does not
  // throw while the variant holds options.
  ASSERT_TRUE(std::holds_alternative<ExportOptions>(parsed)) << std::get<std::string>(parsed);
  const auto& o = std::get<ExportOptions>(parsed);
  EXPECT_EQ(o.format, ExportFormat::prompts);
  EXPECT_EQ(o.key, "k.key");
  EXPECT_EQ(o.logs, (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(o.backends, std::vector<std::string>{"incumbent"});
  // A repeated --model adds to the list in the order given, whereas a repeated --key is an error.
  EXPECT_EQ(o.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(o.drop_redacted);
  EXPECT_TRUE(o.dedupe);
  // 2.5 percent is stored as 250 basis points, which keeps the share a whole number.
  EXPECT_EQ(o.holdout_basis_points, 250U);
  EXPECT_EQ(o.holdout_out, "h.jsonl");
  EXPECT_EQ(o.out, "o.jsonl");
  EXPECT_EQ(o.sample, 100U);
  EXPECT_EQ(o.seed, 7U);

  // The shortest command line that is accepted, used to check the defaults: chat format and no
  // output file.
  auto plain = parse({"--key", "k", "a.log"});
  ASSERT_TRUE(std::holds_alternative<ExportOptions>(plain));
  EXPECT_EQ(std::get<ExportOptions>(plain).format, ExportFormat::chat);
  EXPECT_FALSE(std::get<ExportOptions>(plain).out.has_value());
  // Help is answered although no log is named, which would otherwise be refused.
  EXPECT_TRUE(std::holds_alternative<ExportHelp>(parse({"--key", "k", "--help"})));
}

// The whole message is compared, so a change to its wording has to be made here too.
TEST(ExportOptions, RefusesWhatItCannotDoWithAReason) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string error;
  };
  // Some cases could be reported in more than one way, and the table settles which wins. A
  // trailing --key also leaves the key unset, yet the missing value is what is named. The "-1"
  // after --seed is read as its value and not as an unknown option.
  const std::vector<Case> cases = {
      {"no key", {"a.log"}, "--key KEYFILE is required"},
      {"no log", {"--key", "k"}, "at least one LOG is required"},
      {"unknown option", {"--key", "k", "--follow", "a"}, "unknown option --follow"},
      {"value missing", {"a", "--key"}, "--key needs a value"},
      {"two keys", {"--key", "k", "--key=j", "a"}, "--key given twice"},
      {"bad format",
       {"--key", "k", "--format", "csv", "a"},
       "--format is chat or prompts, not csv"},
      {"holdout without file",
       {"--key", "k", "--holdout", "10", "a"},
       "--holdout and --holdout-out go together"},
      {"file without holdout",
       {"--key", "k", "--holdout-out", "h", "a"},
       "--holdout and --holdout-out go together"},
      {"holdout above 100",
       {"--key", "k", "--holdout", "101", "--holdout-out", "h", "a"},
       "--holdout takes a percentage from 0 to 100 (at most two decimals), not 101"},
      {"same output twice",
       {"--key", "k", "--holdout", "1", "--holdout-out", "o", "--out", "o", "a"},
       "--out and --holdout-out must be different files"},
      {"sample of nothing",
       {"--key", "k", "--sample", "0", "a"},
       "--sample takes a number of lines above 0, not 0"},
      {"sample not a number",
       {"--key", "k", "--sample", "ten", "a"},
       "--sample takes a number of lines above 0, not ten"},
      {"seed alone", {"--key", "k", "--seed", "1", "a"}, "--seed goes with --sample"},
      {"negative seed",
       {"--key", "k", "--sample", "1", "--seed", "-1", "a"},
       "--seed takes a whole number, not -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

TEST(ExportOptions, PercentagesAreReadToHundredths) {
  // A point needs digits on both sides, with at most two after it, and one percent sign may
  // follow. 0.25 becomes 25 and 100.00 becomes 10000; 100.01 would be 10001, just past the limit.
  // Signs and exponents are refused.
  const std::map<std::string, std::optional<std::uint32_t>> cases = {{"0", 0},
                                                                     {"10", 1000},
                                                                     {"2.5", 250},
                                                                     {"0.25", 25},
                                                                     {"100", 10000},
                                                                     {"10%", 1000},
                                                                     {"100.00", 10000},
                                                                     {"100.01", std::nullopt},
                                                                     {"1.234", std::nullopt},
                                                                     {"", std::nullopt},
                                                                     {"1.", std::nullopt},
                                                                     {".5", std::nullopt},
                                                                     {"-1", std::nullopt},
                                                                     {"1e2", std::nullopt},
                                                                     {"ten", std::nullopt}};
  for (const auto& [text, points] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_percent(text), points);
  }
}

// Offers numbered lines with the holdout flag set on the even ones, then checks each kept line's
// flag against its index. A reservoir that replaced a line but left the old flag or index in place
// would fail here.
std::vector<std::string> sample_of(std::uint64_t n, std::uint64_t seed, int lines) {
  Reservoir r(n, seed);
  for (int i = 0; i < lines; ++i) r.offer("line " + std::to_string(i), i % 2 == 0);
  std::vector<std::string> out;
  for (auto& kept : r.take()) {
    EXPECT_EQ(kept.holdout, kept.index % 2 == 0);
    out.push_back(kept.line);
  }
  return out;
}

TEST(Reservoir, TheSameSeedGivesTheSameSampleInLogOrder) {
  const auto first = sample_of(50, 42, 10000);
  ASSERT_EQ(first.size(), 50U);
  EXPECT_EQ(sample_of(50, 42, 10000), first);
  // Guards against a reservoir that ignores its seed, which would pass the repeat check above.
  EXPECT_NE(sample_of(50, 43, 10000), first);
  // In the order offered.
  std::vector<int> numbers;
  for (const auto& line : first) numbers.push_back(std::stoi(line.substr(5)));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Fewer lines than the sample: all of them.
  EXPECT_EQ(sample_of(5, 1, 3), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
}

// A sampler that favoured early or late lines would still return three lines per seed; only the
// totals over many seeds give it away.
TEST(Reservoir, EveryLineIsEquallyLikelyToBeKept) {
  // 3 of 10 lines, over 4000 seeds: each line about 1200 times (binomial spread about 29).
  std::vector<int> kept(10);
  for (std::uint64_t seed = 0; seed < 4000; ++seed) {
    for (const auto& line : sample_of(3, seed, 10)) ++kept[std::stoi(line.substr(5))];
  }
  // The bounds are 120 either side of 1200, about four times the spread. The seeds are fixed, so
  // repeated runs draw the same samples.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(kept[i], 1080);
    EXPECT_LT(kept[i], 1320);
  }
  // The bound itself is excluded: below(7) may give 0 to 6.
  SeededRandom random(9);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random.below(7), 7U);
}

TEST(ExportReport, ProgressAndSummaryTexts) {
  ExportCounts counts;
  counts.bytes_total = 100'000'000;
  counts.bytes_read = 31'000'000;
  counts.frames = 1200;
  counts.lines = 1190;
  // 31 MB in half a second is 62 MB/s, and the remaining 69 MB need 1.1 s, shown rounded up as 2.
  EXPECT_EQ(progress_text(counts, 0.5),
            "31.0 of 100.0 MB (31%), 1200 frames, 1190 lines, 62.0 MB/s, 2 s left");
  // With no time elapsed there is no rate to divide by, so the speed and the time left are
  // dropped.
  EXPECT_EQ(progress_text(counts, 0), "31.0 of 100.0 MB (31%), 1200 frames, 1190 lines");
  // The total picks the unit for both figures, so 31 MB reads as 0.03 GB. At 31 MB/s the remaining
  // 9969 MB take 321.6 s, shown as 5 min 22 s.
  counts.bytes_total = 10'000'000'000;
  EXPECT_EQ(progress_text(counts, 1),
            "0.03 of 10.00 GB (0%), 1200 frames, 1190 lines, 31.0 MB/s, 5 min 22 s left");
  counts.bytes_total = 2500;
  counts.bytes_read = 0;
  EXPECT_EQ(progress_text(counts, 0), "0.0 of 2.5 kB (0%), 1200 frames, 1190 lines");

  // The holdout and sample parts are absent until their counts are set below.
  EXPECT_EQ(summary_text(counts, 1.234),
            "export: 1190 lines written, skipped 0, 1200 frames read, 1.23 s");
  counts.holdout_lines = 12;
  counts.sampled_from = 1500;
  // Skipped reasons are added up, 7 + 3 = 10, and those that did not occur are not listed.
  counts.skipped[static_cast<std::size_t>(SkipReason::tool_calls)] = 7;
  counts.skipped[static_cast<std::size_t>(SkipReason::empty_answer)] = 3;
  EXPECT_EQ(summary_text(counts, 2),
            "export: 1190 lines written (12 to the holdout file), sampled from 1500, skipped 10 "
            "(tool calls without arguments 7, empty answer 3), 1200 frames read, 2.00 s");
}

}  // namespace
}  // namespace tarvo::capture
