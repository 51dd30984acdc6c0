/*
 * Follows engine metrics from exposition text to advice. parse fills a Snapshot of optional
 * numbers, from_body adds the check that the page holds a core series, to_json writes the snapshot
 * out, and contradictions holds it against a Plan and returns finished sentences. Expected
 * snapshots come from with, which sets the named fields and leaves the others absent, so a field
 * filled by mistake is caught as well as a missing one. The rule tests start from such snapshots
 * directly, and the fixture test runs one text through parse, from_body and contradictions.
 */
#include "telemetry/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/prometheus.hpp"

namespace tarvo::telemetry {

// Readable failures: a snapshot prints as its JSON form.
void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << to_json(s).dump();
}

namespace {

using Field = std::optional<double> Snapshot::*;

// The build can name the data directory through TARVO_TEST_DATA. Without it the path is derived
// from __FILE__, so if the compiler was given a relative source path, the tests must run from a
// directory where that path still resolves.
std::string fixture_path(const char* name) {
#ifdef TARVO_TEST_DATA
  return std::string(TARVO_TEST_DATA) + "/" + name;
#else
  return (std::filesystem::path(__FILE__).parent_path() / "../../data" / name).string();
#endif
}

// A file that cannot be opened yields an empty string, not an error, so callers have to check for
// empty text before they use it.
std::string read_fixture(const char* name) {
  // Binary mode keeps line ends as they are stored on every platform, which matters because the
  // fixture test builds its own CRLF variant from this text.
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Fields not listed stay empty and error stays unset. Taking member pointers lets one helper build
// any combination, and a field listed twice keeps its last value.
Snapshot with(std::initializer_list<std::pair<Field, double>> values) {
  Snapshot s;
  for (const auto& [field, value] : values) s.*field = value;
  return s;
}

TEST(EngineSnapshot, ParsesEachFieldFromItsSeries) {
  struct Case {
    const char* name;
    std::string text;
    Snapshot want;
  };
  // Latency series are histograms in seconds: 0.5 / 2 = 0.25 s becomes 250 ms, whereas the reuse
  // gap 5 / 2 = 2.5 is not scaled. Prefix hits and queries must come from the same naming: 10 /
  // 100 = 0.1 is used when the unsuffixed pair is complete, and a lone unsuffixed 10 is passed
  // over for 30 / 120 = 0.25 instead of being divided by 120. A published draft acceptance of 0.7
  // takes precedence over the counters' 1 / 10; without the gauge, (300 + 100) / 1000 = 0.4.
  const std::vector<Case> cases = {
      {"kv cache is the published fraction", "vllm:kv_cache_usage_perc 0.25\n",
       with({{&Snapshot::kv_cache_used, 0.25}})},
      {"kv cache is the mean over data-parallel ranks",
       "vllm:kv_cache_usage_perc{engine=\"0\"} 0.2\nvllm:kv_cache_usage_perc{engine=\"1\"} 0.6\n",
       with({{&Snapshot::kv_cache_used, 0.4}})},
      {"running adds the ranks",
       "vllm:num_requests_running{engine=\"0\"} 3\nvllm:num_requests_running{engine=\"1\"} 4\n",
       with({{&Snapshot::running, 7}})},
      {"waiting", "vllm:num_requests_waiting 2\n", with({{&Snapshot::waiting, 2}})},
      {"ttft in milliseconds",
       "vllm:time_to_first_token_seconds_sum 0.5\nvllm:time_to_first_token_seconds_count 2\n",
       with({{&Snapshot::ttft_ms, 250}})},
      {"itl in milliseconds",
       "vllm:inter_token_latency_seconds_sum 3\nvllm:inter_token_latency_seconds_count 100\n",
       with({{&Snapshot::itl_ms, 30}})},
      {"token counters",
       "vllm:prompt_tokens_total 1000\nvllm:generation_tokens_total 250\n"
       "vllm:prompt_tokens_created 1.7e9\n",
       with({{&Snapshot::prompt_tokens, 1000}, {&Snapshot::generation_tokens, 250}})},
      {"queue, prefill, decode and e2e in milliseconds",
       "vllm:request_queue_time_seconds_sum 0.1\nvllm:request_queue_time_seconds_count 1\n"
       "vllm:request_prefill_time_seconds_sum 0.6\nvllm:request_prefill_time_seconds_count 2\n"
       "vllm:request_decode_time_seconds_sum 4\nvllm:request_decode_time_seconds_count 2\n"
       "vllm:e2e_request_latency_seconds_sum 9\nvllm:e2e_request_latency_seconds_count 3\n",
       with({{&Snapshot::queue_ms, 100},
             {&Snapshot::prefill_ms, 300},
             {&Snapshot::decode_ms, 2000},
             {&Snapshot::e2e_ms, 3000}})},
      {"finish reasons",
       "vllm:request_success_total{finished_reason=\"stop\"} 90\n"
       "vllm:request_success_total{finished_reason=\"length\"} 10\n"
       "vllm:request_success_total{finished_reason=\"abort\"} 0\n",
       with({{&Snapshot::finished_stop, 90},
             {&Snapshot::finished_length, 10},
             {&Snapshot::finished_abort, 0}})},
      {"kv reuse gap stays in seconds",
       "vllm:kv_block_reuse_gap_seconds_sum 5\nvllm:kv_block_reuse_gap_seconds_count 2\n",
       with({{&Snapshot::kv_reuse_gap_s, 2.5}})},
      {"lora series summed as published",
       "vllm:lora_requests_info{running_lora_adapters=\"a\"} 2\n"
       "vllm:lora_requests_info{running_lora_adapters=\"b\"} 1\n",
       with({{&Snapshot::lora_adapters, 3}})},
      {"prefix hit rate from the unsuffixed counters",
       "vllm:prefix_cache_hits 30\nvllm:prefix_cache_queries 120\n",
       with({{&Snapshot::prefix_hit_rate, 0.25}})},
      {"prefix hit rate from the _total counters",
       "vllm:prefix_cache_hits_total 30\nvllm:prefix_cache_queries_total 120\n"
       "vllm:prefix_cache_hits_created 1.7e9\nvllm:prefix_cache_queries_created 1.7e9\n",
       with({{&Snapshot::prefix_hit_rate, 0.25}})},
      {"unsuffixed pair wins over the _total pair",
       "vllm:prefix_cache_hits 10\nvllm:prefix_cache_queries 100\n"
       "vllm:prefix_cache_hits_total 30\nvllm:prefix_cache_queries_total 120\n",
       with({{&Snapshot::prefix_hit_rate, 0.1}})},
      {"pairs are never mixed",
       "vllm:prefix_cache_hits 10\n"
       "vllm:prefix_cache_hits_total 30\nvllm:prefix_cache_queries_total 120\n",
       with({{&Snapshot::prefix_hit_rate, 0.25}})},
      {"zero queries is absent, not 0 or NaN",
       "vllm:prefix_cache_hits 0\nvllm:prefix_cache_queries 0\n", Snapshot{}},
      {"hits without queries is absent", "vllm:prefix_cache_hits_total 5\n", Snapshot{}},
      {"draft acceptance gauge as published",
       "vllm:spec_decode_draft_acceptance_rate 0.7\n"
       "vllm:spec_decode_num_accepted_tokens_total 1\nvllm:spec_decode_num_draft_tokens_total 10\n",
       with({{&Snapshot::draft_acceptance, 0.7}})},
      {"draft acceptance from the token counters",
       "vllm:spec_decode_num_accepted_tokens_total{engine=\"0\"} 300\n"
       "vllm:spec_decode_num_accepted_tokens_total{engine=\"1\"} 100\n"
       "vllm:spec_decode_num_draft_tokens_total 1000\n",
       with({{&Snapshot::draft_acceptance, 0.4}})},
      {"nothing drafted yet is absent",
       "vllm:spec_decode_num_accepted_tokens_total 0\nvllm:spec_decode_num_draft_tokens_total 0\n",
       Snapshot{}},
      {"accepted without drafted is absent", "vllm:spec_decode_num_accepted_tokens_total 3\n",
       Snapshot{}},
      {"per-position counters are not the total",
       "vllm:spec_decode_num_accepted_tokens_per_pos_total{position=\"0\"} 3\n"
       "vllm:spec_decode_num_draft_tokens_total 10\n",
       Snapshot{}},
      {"empty text", "", Snapshot{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole snapshots, so the rows expecting Snapshot{} also prove that a ratio without a
    // usable denominator leaves no stray field behind.
    EXPECT_EQ(parse(c.text), c.want);
  }
}

// Expected content of vllm_metrics.txt, to be changed together with that file. lora_adapters is
// left out on purpose of the comparison: it must be absent. The finish reasons total 277 + 14 + 9
// = 300, which the contradiction check in the fixture test builds on.
Snapshot fixture_snapshot() {
  return with({{&Snapshot::kv_cache_used, 0.5},
               {&Snapshot::running, 7},
               {&Snapshot::waiting, 2},
               {&Snapshot::ttft_ms, 100},
               {&Snapshot::itl_ms, 20},
               {&Snapshot::prompt_tokens, 200000},
               {&Snapshot::generation_tokens, 80000},
               {&Snapshot::prefix_hit_rate, 0.3},
               {&Snapshot::queue_ms, 30},
               {&Snapshot::prefill_ms, 150},
               {&Snapshot::decode_ms, 2700},
               {&Snapshot::e2e_ms, 3000},
               {&Snapshot::finished_stop, 277},
               {&Snapshot::finished_length, 14},
               {&Snapshot::finished_abort, 9},
               {&Snapshot::draft_acceptance, 0.65},
               {&Snapshot::kv_reuse_gap_s, 2.5}});
}

// Field-by-field comparison with a small floating-point tolerance, since means over ranks and the
// conversion to milliseconds can leave rounding in the last digits.
void expect_near_snapshot(const Snapshot& got, const Snapshot& want) {
  for (const auto& [name, field] : Snapshot::number_fields) {
    SCOPED_TRACE(std::string(name));
    // A field present on one side alone ends the helper here, which keeps the dereferences below
    // valid; the remaining fields are then not compared.
    ASSERT_EQ((got.*field).has_value(), (want.*field).has_value());
    if (want.*field) {
      EXPECT_DOUBLE_EQ(*(got.*field), *(want.*field));
    }
  }
  // number_fields covers the numeric members, so the error text needs its own check.
  EXPECT_EQ(got.error, want.error);
}

TEST(EngineSnapshot, ReadsARealisticDataParallelExposition) {
  const std::string text = read_fixture("vllm_metrics.txt");
  // Stops with the path in the message when the fixture was not found, instead of reporting every
  // field as missing.
  ASSERT_FALSE(text.empty()) << fixture_path("vllm_metrics.txt");
  expect_near_snapshot(parse(text), fixture_snapshot());
  // For a page that holds a core series, from_body must give the same snapshot as parse, with no
  // error set.
  expect_near_snapshot(from_body("http://gpu:8000/metrics", text), fixture_snapshot());

  std::string crlf;
  // Puts a carriage return before each line feed. The parsed values must not change, so the
  // carriage return may not end up as part of a value.
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(parse(crlf), parse(text));

  // Among all the counters, only the abandonment share (9 of 300) contradicts the plan.
  const auto texts =
      contradictions(parse(text), {.prefix_caching = true, .speculative_decoding = true});
  // The other rules stay just quiet: 14 / 300 is about 4.7%, under the 5% for truncation; hit rate
  // 0.3 and acceptance 0.65 are above their floors of 0.2 and 0.6; and a queue of 30 ms is below
  // 50. Changing the fixture can easily tip one of them.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].substr(0, 3), "3% ");
}

// A page counts as an engine's when at least one of KV cache use, running requests or time to
// first token was parsed. The test is for presence, not size, so a KV cache value of 0 is enough.
TEST(EngineSnapshot, FromBodyNeedsOneOfTheCoreSeries) {
  const std::string url = "http://gpu:8000/metrics";
  const std::string none =
      url +
      " responded but published none of the expected series; the engine may not be vLLM, or "
      "the names have drifted";
  struct Case {
    const char* name;
    std::string body;
    Snapshot want;
  };
  // In the failing rows the result equals failed(none) in full, so a waiting count that did parse
  // is dropped and not returned beside the error. The last row fails because a histogram with
  // count 0 has no mean, which leaves ttft_ms absent.
  const std::vector<Case> cases = {
      {"empty body", "", failed(none)},
      {"html page", "<!doctype html><title>Not here</title>", failed(none)},
      {"only waiting is not enough", "vllm:num_requests_waiting 3\n", failed(none)},
      {"other engines' names", "sglang:num_running_reqs 3\n", failed(none)},
      {"running alone is a snapshot", "vllm:num_requests_running 2\n",
       with({{&Snapshot::running, 2}})},
      {"kv alone is a snapshot", "vllm:kv_cache_usage_perc 0\n",
       with({{&Snapshot::kv_cache_used, 0}})},
      {"ttft alone is a snapshot",
       "vllm:time_to_first_token_seconds_sum 1\nvllm:time_to_first_token_seconds_count 4\n",
       with({{&Snapshot::ttft_ms, 250}})},
      {"ttft with zero count is not",
       "vllm:time_to_first_token_seconds_sum 0\nvllm:time_to_first_token_seconds_count 0\n"
       "vllm:num_requests_waiting 1\n",
       failed(none)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_body(url, c.body), c.want);
  }
}

TEST(EngineSnapshot, BuildsMetricsUrlsAndErrorTexts) {
  struct Case {
    const char* base;
    const char* url;
  };
  // Trailing slashes are removed before /metrics is appended, however many there are, while a path
  // such as /v1 is kept. An empty base is not rejected and gives the bare path.
  const std::vector<Case> cases = {
      {"http://gpu:8000", "http://gpu:8000/metrics"},
      {"http://gpu:8000/", "http://gpu:8000/metrics"},
      {"http://gpu:8000///", "http://gpu:8000/metrics"},
      {"https://api.example.com/v1", "https://api.example.com/v1/metrics"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/metrics"},
      {"", "/metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(metrics_url(c.base), c.url);
  }
  const std::string url = "http://gpu:8000/metrics";
  // The 1.5s is part of the text and not an argument, so a change to the wording has to be made
  // here too.
  EXPECT_EQ(timeout_error(url), "http://gpu:8000/metrics did not answer within 1.5s");
  EXPECT_EQ(unreachable_error(url, "Couldn't connect to server"),
            "could not reach http://gpu:8000/metrics: Couldn't connect to server");
  EXPECT_EQ(status_error(url, 404, "Not Found"),
            "http://gpu:8000/metrics returned HTTP 404 Not Found");
  EXPECT_EQ(unreadable_error(url, "Timeout was reached"),
            "could not read http://gpu:8000/metrics: Timeout was reached");

  // A failed snapshot carries its message and no numbers, which lets a reader tell "no answer"
  // from an engine that reports zeros.
  const Snapshot f = failed("boom");
  EXPECT_EQ(f.error, "boom");
  for (const auto& [name, field] : Snapshot::number_fields) EXPECT_FALSE(f.*field) << name;
}

// The 19 keys are 18 numbers plus error. Each key is written even when its field is absent, so
// consumers can count on a fixed shape.
TEST(EngineSnapshot, WritesJsonWithAllNineteenKeys) {
  Snapshot s = with({{&Snapshot::running, 3}, {&Snapshot::kv_cache_used, 0.5}});
  // JSON has no NaN or infinity. Both must come out as null, which makes them look the same as an
  // absent field in the output.
  s.waiting = std::numeric_limits<double>::quiet_NaN();
  s.queue_ms = std::numeric_limits<double>::infinity();
  const nlohmann::json j = to_json(s);
  EXPECT_EQ(j.size(), 19u);
  // The exact string can be compared because nlohmann::json keeps object keys sorted by default.
  // The 3 prints as 3.0 since the field is a double.
  EXPECT_EQ(j.dump(),
            "{\"decode_ms\":null,\"draft_acceptance\":null,\"e2e_ms\":null,\"error\":null,"
            "\"finished_abort\":null,\"finished_length\":null,\"finished_stop\":null,"
            "\"generation_tokens\":null,\"itl_ms\":null,\"kv_cache_used\":0.5,"
            "\"kv_reuse_gap_s\":null,\"lora_adapters\":null,\"prefill_ms\":null,"
            "\"prefix_hit_rate\":null,\"prompt_tokens\":null,\"queue_ms\":null,\"running\":3.0,"
            "\"ttft_ms\":null,\"waiting\":null}");
  EXPECT_EQ(to_json(failed("x did not answer within 1.5s"))["error"],
            "x did not answer within 1.5s");
}

// The five texts, with their numbers already rounded.
std::string speculative_text(const char* pct) {
  return std::string(
             "speculative decoding was enabled on the assumption of idle compute, but "
             "only ") +
         pct +
         "% of drafted tokens are being accepted. Below ~60% the draft pass costs more than it "
         "returns \u2014 turn it off or change the drafter.";
}
std::string prefix_text(const char* pct) {
  return std::string("prefix reuse was configured for, but the hit rate is ") + pct +
         "%. Either the prompts share less than assumed, or blocks are being evicted before "
         "they are reused \u2014 the bookkeeping is being paid for nothing.";
}
// This text and the abandonment text open with the percentage, which is what lets the fixture test
// identify its finding by the first three characters.
std::string truncation_text(const char* pct) {
  return std::string(pct) +
         "% of completions are stopping at the token limit rather than finishing. That reads as "
         "a quality problem and is almost always max_tokens set too low.";
}
std::string abandonment_text(const char* pct) {
  return std::string(pct) +
         "% of requests were abandoned by the client. People are giving up before the answer "
         "arrives, which no quality metric will show you.";
}
std::string admission_text(const char* ms, const char* pct) {
  return std::string("requests wait ") + ms + "ms before starting while the KV cache sits at " +
         pct +
         "%. The concurrency cap is the limit, not the hardware \u2014 that is a knob, not "
         "a purchase.";
}

// An empty texts list means that no rule may fire. Otherwise it holds the full sentences in the
// order contradictions returns them.
struct RuleCase {
  const char* name;
  Snapshot snapshot;
  Plan plan;
  std::vector<std::string> texts;
};

void run_rule_cases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks number, order and wording at once, so a second rule firing by
    // accident fails the case as well.
    EXPECT_EQ(contradictions(c.snapshot, c.plan), c.texts);
  }
}

// Used to show that a value which is present but not a number keeps a rule silent, just as an
// absent one does.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Each of these two plans sets a single flag, so a case exercises one flag-dependent rule without
// the other joining in.
constexpr Plan speculative{.prefix_caching = false, .speculative_decoding = true};
constexpr Plan prefix{.prefix_caching = true, .speculative_decoding = false};

TEST(PlanContradictions, SpeculativeDecodingBelowSixtyPercent) {
  const Field f = &Snapshot::draft_acceptance;
  // The limit is strict: 0.6 itself passes. Halves round to the even neighbour, so 0.125 is 12.5%
  // and prints as 12, not 13. Zero is a real reading and fires, unlike an absent value.
  run_rule_cases({
      {"flag clear", with({{f, 0.1}}), Plan{}, {}},
      {"flag set", with({{f, 0.1}}), speculative, {speculative_text("10")}},
      {"exactly 0.6", with({{f, 0.6}}), speculative, {}},
      {"0.59", with({{f, 0.59}}), speculative, {speculative_text("59")}},
      {"half goes to even", with({{f, 0.125}}), speculative, {speculative_text("12")}},
      {"zero", with({{f, 0}}), speculative, {speculative_text("0")}},
      {"NaN", with({{f, nan}}), speculative, {}},
      {"absent", Snapshot{}, speculative, {}},
  });
}

TEST(PlanContradictions, PrefixReuseBelowTwentyPercent) {
  const Field f = &Snapshot::prefix_hit_rate;
  // Has the same shape as the rule above, with a strict limit of 0.2. A rate of 0 means queries
  // were made and none hit, so it is reported; had there been no queries, parse would have left
  // the field absent.
  run_rule_cases({
      {"flag clear", with({{f, 0.05}}), Plan{}, {}},
      {"0.19", with({{f, 0.19}}), prefix, {prefix_text("19")}},
      {"exactly 0.2", with({{f, 0.2}}), prefix, {}},
      {"zero hits", with({{f, 0}}), prefix, {prefix_text("0")}},
      {"NaN", with({{f, nan}}), prefix, {}},
      {"absent", Snapshot{}, prefix, {}},
  });
}

TEST(PlanContradictions, TruncationAboveFivePercent) {
  const Field stop = &Snapshot::finished_stop;
  const Field length = &Snapshot::finished_length;
  const Field abort = &Snapshot::finished_abort;
  // The share is length / (stop + length + abort), with absent reasons counted as 0, so length 1
  // alone gives 1 / 1 = 100%. length itself must be present, and a total of zero or NaN keeps the
  // rule silent. Neither flag of the Plan is needed. The limit is strict: 5 of 100 passes and 6 of
  // 100 fires.
  run_rule_cases({
      {"stop 90 length 10", with({{stop, 90}, {length, 10}}), Plan{}, {truncation_text("10")}},
      {"exactly 5 of 100", with({{stop, 95}, {length, 5}}), Plan{}, {}},
      {"6 of 100", with({{stop, 94}, {length, 6}}), Plan{}, {truncation_text("6")}},
      {"length alone is the whole total", with({{length, 1}}), Plan{}, {truncation_text("100")}},
      {"all zero", with({{stop, 0}, {length, 0}, {abort, 0}}), Plan{}, {}},
      {"length absent", with({{stop, 10}, {abort, 0}}), Plan{}, {}},
      {"length NaN", with({{stop, 10}, {length, nan}}), Plan{}, {}},
      {"NaN total", with({{stop, nan}, {length, 10}}), Plan{}, {}},
  });
}

TEST(PlanContradictions, AbandonmentAboveTwoPercent) {
  const Field stop = &Snapshot::finished_stop;
  const Field length = &Snapshot::finished_length;
  const Field abort = &Snapshot::finished_abort;
  // The limit is checked on the unrounded share and rounding affects the text alone: 1 / (39 + 1)
  // = 2.5% is above 2% and fires, yet prints as 2. With stop absent, length 3 and abort 1 share a
  // total of 4, giving 75% and 25%, so both finish-reason rules fire, truncation first.
  run_rule_cases({
      {"exactly 2 of 100", with({{stop, 98}, {abort, 2}}), Plan{}, {}},
      {"3 of 100", with({{stop, 97}, {abort, 3}}), Plan{}, {abandonment_text("3")}},
      {"2.5 percent goes to even", with({{stop, 39}, {abort, 1}}), Plan{}, {abandonment_text("2")}},
      {"stop absent, length 3, abort 1",
       with({{length, 3}, {abort, 1}}),
       Plan{},
       {truncation_text("75"), abandonment_text("25")}},
      {"abort absent", with({{stop, 1}, {length, 0}}), Plan{}, {}},
  });
}

TEST(PlanContradictions, AdmissionCapWithIdleCache) {
  const Field queue = &Snapshot::queue_ms;
  const Field kv = &Snapshot::kv_cache_used;
  // Both conditions must hold: a queue above 50 ms and cache use below 0.75, each limit exclusive.
  // A missing or NaN value on either side silences the rule. A queue of 50.5 fires because the raw
  // value is compared, although the text then rounds it to 50.
  run_rule_cases({
      {"queue exactly 50", with({{queue, 50}, {kv, 0.1}}), Plan{}, {}},
      {"queue 51 without kv", with({{queue, 51}}), Plan{}, {}},
      {"queue 51 kv 0.5", with({{queue, 51}, {kv, 0.5}}), Plan{}, {admission_text("51", "50")}},
      {"kv exactly 0.75", with({{queue, 200}, {kv, 0.75}}), Plan{}, {}},
      {"kv 0.74", with({{queue, 200}, {kv, 0.74}}), Plan{}, {admission_text("200", "74")}},
      {"half a millisecond to even",
       with({{queue, 50.5}, {kv, 0.1}}),
       Plan{},
       {admission_text("50", "10")}},
      {"NaN queue", with({{queue, nan}, {kv, 0.1}}), Plan{}, {}},
      {"NaN kv", with({{queue, 90}, {kv, nan}}), Plan{}, {}},
  });
}

TEST(PlanContradictions, AllRulesInOrder) {
  // Chosen so that all five rules fire, each with a different percentage. The finish reasons add
  // up to 100, so 15 and 5 are their shares as they stand.
  const Snapshot s = with({{&Snapshot::draft_acceptance, 0.3},
                           {&Snapshot::prefix_hit_rate, 0.1},
                           {&Snapshot::finished_stop, 80},
                           {&Snapshot::finished_length, 15},
                           {&Snapshot::finished_abort, 5},
                           {&Snapshot::queue_ms, 120},
                           {&Snapshot::kv_cache_used, 0.3}});
  EXPECT_EQ(
      contradictions(s, {.prefix_caching = true, .speculative_decoding = true}),
      (std::vector<std::string>{speculative_text("30"), prefix_text("10"), truncation_text("15"),
                                abandonment_text("5"), admission_text("120", "30")}));
  // With both flags clear the speculative and prefix findings drop out; truncation, abandonment
  // and admission do not depend on the plan and remain.
  EXPECT_EQ(contradictions(s, Plan{}).size(), 3u);
}

}  // namespace
}  // namespace tarvo::telemetry
