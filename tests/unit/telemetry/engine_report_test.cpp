/*
 * Checks the engine report from its single figures up to the finished JSON document. Snapshots and
 * devices are built by small helpers and go through the derivation functions, then through the
 * per-backend report, and last through assembly and serialisation. Most inputs sit on a threshold
 * or are missing, NaN or infinite, because the report has to tell "unknown" apart from zero and
 * false. One test reads live figures from the machine it runs on and can only check their bounds.
 */
#include "telemetry/engine_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/json_order.hpp"

namespace tarvo::telemetry {

// Prints the figures by placing them in a minimal report and taking that part of its JSON, so a
// failure shows the same names and nulls as the document. It has to be in this namespace for
// GoogleTest to find it.
void PrintTo(const Derived& d, std::ostream* os) {
  EngineReport report;
  report.backends.push_back({"x", {}, d, {}});
  report.host = host::Unavailable{""};
  *os << to_json(report)["backends"][0]["derived"].dump();
}

namespace {

using telemetry::Snapshot;
using Field = std::optional<double> Snapshot::*;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Fields that are not listed stay empty, which stands for an engine that did not publish them.
Snapshot with(std::initializer_list<std::pair<Field, double>> values) {
  Snapshot s;
  for (const auto& [field, value] : values) s.*field = value;
  return s;
}

host::Device device(std::uint32_t index, std::uint64_t used, std::uint64_t total,
                    std::uint32_t utilisation) {
  // Temperature and power are fixed, as most tests do not depend on them; a test that does
  // overwrites them on the returned device.
  return {index, "GPU " + std::to_string(index), used, total, utilisation, 50, 200.0};
}

host::Support available(std::vector<host::Device> devices) {
  return host::Available{std::move(devices)};
}

TEST(EngineDerived, RatiosAndPressure) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    Derived want;
  };
  // Finish rates divide by the sum of the counts that are present: 90 stops and 10 lengths give
  // 10/100 = 0.1, and 3 lengths with 1 abort give 3/4 and 1/4. A rate whose own count is absent
  // stays empty, so the first of these has no abandon rate. A sum of 0 gives no rate. Prefill
  // share is 300/(300 + 700) = 0.3 and needs both times, though a prefill of 0 beside a decode of
  // 5 is a real 0.0.
  const std::vector<Case> cases = {
      {"nothing published", {}, {}},
      {"kv at exactly 0.9 is pressure",
       with({{&Snapshot::kv_cache_used, 0.9}}),
       {.kv_pressure = true}},
      {"kv at 0.89 is not", with({{&Snapshot::kv_cache_used, 0.89}}), {.kv_pressure = false}},
      {"kv NaN reads as unknown, not as no pressure", with({{&Snapshot::kv_cache_used, nan}}), {}},
      {"stop 90, length 10, abort absent",
       with({{&Snapshot::finished_stop, 90}, {&Snapshot::finished_length, 10}}),
       {.truncation_rate = 0.1}},
      {"stop absent, length 3, abort 1",
       with({{&Snapshot::finished_length, 3}, {&Snapshot::finished_abort, 1}}),
       {.truncation_rate = 0.75, .abandon_rate = 0.25}},
      {"all finish counts 0: no rates, not 0",
       with({{&Snapshot::finished_stop, 0},
             {&Snapshot::finished_length, 0},
             {&Snapshot::finished_abort, 0}}),
       {}},
      {"an infinite count makes no rate",
       with({{&Snapshot::finished_stop, 1}, {&Snapshot::finished_length, inf}}),
       {}},
      {"a NaN count makes no rate",
       with({{&Snapshot::finished_stop, nan}, {&Snapshot::finished_abort, 1}}),
       {}},
      {"prefill 300, decode 700",
       with({{&Snapshot::prefill_ms, 300}, {&Snapshot::decode_ms, 700}}),
       {.prefill_share = 0.3}},
      {"prefill without decode", with({{&Snapshot::prefill_ms, 300}}), {}},
      {"decode without prefill", with({{&Snapshot::decode_ms, 700}}), {}},
      {"prefill and decode both 0",
       with({{&Snapshot::prefill_ms, 0}, {&Snapshot::decode_ms, 0}}),
       {}},
      {"prefill 0, decode 5",
       with({{&Snapshot::prefill_ms, 0}, {&Snapshot::decode_ms, 5}}),
       {.prefill_share = 0.0}},
      {"an errored scrape derives nothing", telemetry::failed("down"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No host figure is passed, so host_memory_used stays empty and the comparison covers only
    // what comes from the snapshot.
    EXPECT_EQ(derive(c.snapshot, std::nullopt), c.want);
  }
}

TEST(EngineDerived, HostMemoryUsedIsTheBusiestDevicesAndTheSameForEveryBackend) {
  struct Case {
    const char* name;
    host::Support support;
    std::optional<double> want;
  };
  // Each device's used memory is divided by its own total. 15000/16000 = 0.9375 beats 40000/80000
  // = 0.5, although the second uses more memory. A total of 0 cannot be divided by, so that device
  // is left out, and a host with only such devices has no figure.
  const std::vector<Case> cases = {
      {"unavailable host", host::Unavailable{"no driver"}, std::nullopt},
      {"one device", available({device(0, 78000, 80000, 10)}), 0.975},
      {"the largest fraction wins, not the largest amount",
       available({device(0, 40000, 80000, 10), device(1, 15000, 16000, 10)}), 15000.0 / 16000},
      {"devices without a total are skipped",
       available({device(0, 5, 0, 10), device(1, 8, 16, 10)}), 0.5},
      {"no device with a total", available({device(0, 5, 0, 10), device(1, 0, 0, 10)}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_memory_used(c.support), c.want);
    // The host figure is carried whatever the snapshot holds, an errored one included.
    for (const auto& snapshot :
         {Snapshot{}, telemetry::failed("x"), with({{&Snapshot::kv_cache_used, 0.5}})}) {
      // Three different snapshots must give the same number, because the figure belongs to the
      // host and not to the backend.
      EXPECT_EQ(backend_report("b", snapshot, c.support).derived.host_memory_used, c.want);
    }
  }
  // A NaN passed in as the host figure becomes empty and is not carried on.
  EXPECT_EQ(derive({}, nan).host_memory_used, std::nullopt);
}

TEST(EngineSystem, LoadPerCpuNeedsBoth) {
  // 3.8 over 4 CPUs is 0.95. The extra parentheses keep the preprocessor from splitting the braces
  // at their commas.
  EXPECT_EQ((SystemFigures{.cpus = 4, .load_1m = 3.8}.load_per_cpu()), 0.95);
  EXPECT_EQ((SystemFigures{.cpus = std::nullopt, .load_1m = 3.8}.load_per_cpu()), std::nullopt);
  EXPECT_EQ((SystemFigures{.cpus = 4, .load_1m = std::nullopt}.load_per_cpu()), std::nullopt);
}

TEST(EngineSystem, LiveFiguresAreReadFromThisHost) {
  const SystemFigures s = read_system_figures();
  ASSERT_TRUE(s.cpus.has_value());
  EXPECT_GE(*s.cpus, 1u);
  ASSERT_TRUE(s.load_1m.has_value());
  EXPECT_GE(*s.load_1m, 0.0);
  // This tests that both values are present, not that they are above zero, and protects the
  // dereferences in the next check.
  ASSERT_TRUE(s.memory_total_mib && s.memory_available_mib);
  EXPECT_LE(*s.memory_available_mib, *s.memory_total_mib);
}

TEST(EngineStarvation, HostBoundWhenLoadIsHighAndEveryDeviceIsIdle) {
  // The message is compared byte for byte, em dashes included, so any rewording has to be repeated
  // in the expected strings below.
  const std::string at_095_40 =
      "the host is at 0.95 load per CPU while the busiest accelerator is only 40% utilised. The "
      "GPU is waiting on the host \u2014 tokenisation, sampling or data loading \u2014 and a "
      "bigger card will not fix that.";
  struct Case {
    const char* name;
    std::optional<double> load_per_cpu;
    host::Support support;
    std::optional<std::string> want;
  };
  // The text appears from a load of 0.9 upwards and only while the busiest device is under 50, so
  // exactly 50 gives none. It is the busiest device that counts: 10 and 60 give no text even
  // though their mean is below 50. The load is compared before rounding: 0.899 would print as 0.90
  // but is still too low, while 1.236 prints as 1.24.
  const std::vector<Case> cases = {
      {"busiest at 40", 0.95, available({device(0, 1, 2, 10), device(1, 1, 2, 40)}), at_095_40},
      {"busiest at 60", 0.95, available({device(0, 1, 2, 10), device(1, 1, 2, 60)}), std::nullopt},
      {"busiest at exactly 50", 0.95, available({device(0, 1, 2, 50)}), std::nullopt},
      {"load 0.899", 0.899, available({device(0, 1, 2, 0)}), std::nullopt},
      {"load exactly 0.9, two decimals", 0.9, available({device(0, 1, 2, 49)}),
       "the host is at 0.90 load per CPU while the busiest accelerator is only 49% utilised. The "
       "GPU is waiting on the host \u2014 tokenisation, sampling or data loading \u2014 and a "
       "bigger card will not fix that."},
      {"load rounds to two decimals", 1.236, available({device(0, 1, 2, 0)}),
       "the host is at 1.24 load per CPU while the busiest accelerator is only 0% utilised. The "
       "GPU is waiting on the host \u2014 tokenisation, sampling or data loading \u2014 and a "
       "bigger card will not fix that."},
      {"NaN load", nan, available({device(0, 1, 2, 0)}), std::nullopt},
      {"no load", std::nullopt, available({device(0, 1, 2, 0)}), std::nullopt},
      {"unavailable host", 5.0, host::Unavailable{"no driver"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_starvation(c.load_per_cpu, c.support), c.want);
  }
}

TEST(EngineBackendReport, ContradictionsThenForeignMemoryLast) {
  // Every plan rule fires, and the busiest card is at 97.5% while the KV cache is at 40%.
  const Snapshot s = with({{&Snapshot::kv_cache_used, 0.4},
                           {&Snapshot::draft_acceptance, 0.1},
                           {&Snapshot::prefix_hit_rate, 0.1},
                           {&Snapshot::finished_stop, 80},
                           {&Snapshot::finished_length, 10},
                           {&Snapshot::finished_abort, 10},
                           {&Snapshot::queue_ms, 120}});
  const host::Support hot = available({device(0, 78000, 80000, 90)});
  const BackendReport report = backend_report("candidate", s, hot);
  EXPECT_EQ(report.backend, "candidate");
  EXPECT_EQ(report.telemetry, s);
  // Stops the test if there are fewer texts, since the slice of the first five below would
  // otherwise run past the end.
  ASSERT_EQ(report.contradicts_plan.size(), 6u);
  // Both flags are set because the snapshot holds a draft acceptance and a prefix hit rate. The
  // report must arrive at the same flags by itself to produce the same texts.
  const auto plan_texts =
      telemetry::contradictions(s, {.prefix_caching = true, .speculative_decoding = true});
  EXPECT_EQ(std::vector<std::string>(report.contradicts_plan.begin(),
                                     report.contradicts_plan.begin() + 5),
            plan_texts);
  EXPECT_EQ(report.contradicts_plan.back(), host::foreign_memory(hot, 0.4));
  // 78000 of 80000 MiB is 97.5%, which the text shows as a rounded 98%.
  EXPECT_NE(report.contradicts_plan.back().find("at 98% memory"), std::string::npos);
  EXPECT_EQ(report.derived, (Derived{.kv_pressure = false,
                                     .truncation_rate = 0.1,
                                     .abandon_rate = 0.1,
                                     .host_memory_used = 0.975}));

  // The plan flags follow what the engine publishes: without an acceptance rate or a hit rate
  // neither of their rules can speak, and a quiet host adds no foreign-memory text.
  const Snapshot plain = with({{&Snapshot::kv_cache_used, 0.4}, {&Snapshot::queue_ms, 120}});
  // The card uses 100 of 80000 MiB, far too little to suggest memory held by someone else, so only
  // the queue text is left.
  const auto quiet = backend_report("incumbent", plain, available({device(0, 100, 80000, 90)}));
  ASSERT_EQ(quiet.contradicts_plan.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with these words.
  EXPECT_EQ(quiet.contradicts_plan[0].rfind("requests wait 120ms", 0), 0u);

  // A failed scrape: nothing to contradict, and no foreign-memory text without a KV reading.
  const auto failed = backend_report("incumbent", telemetry::failed("down"), hot);
  EXPECT_TRUE(failed.contradicts_plan.empty());
  // The host's memory figure survives a failed scrape, as it does not come from the snapshot.
  EXPECT_EQ(failed.derived, Derived{.host_memory_used = 0.975});
}

TEST(EngineTargets, OnePerDistinctNameInByteOrder) {
  const router::Backend incumbent{"incumbent", "https://api.example.com/v1", std::nullopt};
  const router::Backend candidate{"candidate", "http://127.0.0.1:8000/v1", "llama"};
  const router::Router with_candidate(incumbent, candidate, router::Phase::shadow());
  // The incumbent is passed to the router first but listed second, so the order comes from the
  // names.
  EXPECT_EQ(telemetry_targets(with_candidate),
            (Targets{{"candidate", "http://127.0.0.1:8000/v1"},
                     {"incumbent", "https://api.example.com/v1"}}));
  // The same backend fills both roles here, and it must be scraped only once.
  const router::Router alone(incumbent, incumbent, router::Phase::off());
  EXPECT_EQ(telemetry_targets(alone), (Targets{{"incumbent", "https://api.example.com/v1"}}));
}

TEST(EngineDocument, ExactCompactFormOfAFailedBackendOnAHostWithoutDevices) {
  std::vector<std::pair<std::string, Snapshot>> scraped;
  scraped.emplace_back("incumbent",
                       telemetry::failed("https://api.example.com/v1/metrics returned HTTP 404 "
                                         "Not Found"));
  // Available memory is left out on purpose and must appear as null. The load per CPU is 0.5/2 =
  // 0.25.
  const SystemFigures system{.cpus = 2, .load_1m = 0.5, .memory_total_mib = 7940};
  const EngineReport report = assemble(
      std::move(scraped), host::Unavailable{"nvidia-smi ran but reported no devices"}, system);
  // The whole body is pinned, so a new, renamed or reordered key fails here. Keys without a value
  // are written as null and not left out, which gives a failed backend the same shape as a working
  // one. Only the source text is taken from its constant.
  EXPECT_EQ(
      to_body(report),
      R"({"backends":[{"backend":"incumbent","contradicts_plan":[],"derived":{"abandon_rate":null,)"
      R"("host_memory_used":null,"kv_pressure":null,"prefill_share":null,"truncation_rate":null},)"
      R"("telemetry":{"decode_ms":null,"draft_acceptance":null,"e2e_ms":null,)"
      R"("error":"https://api.example.com/v1/metrics returned HTTP 404 Not Found",)"
      R"("finished_abort":null,"finished_length":null,"finished_stop":null,)"
      R"("generation_tokens":null,"itl_ms":null,"kv_cache_used":null,"kv_reuse_gap_s":null,)"
      R"("lora_adapters":null,"prefill_ms":null,"prefix_hit_rate":null,"prompt_tokens":null,)"
      R"("queue_ms":null,"running":null,"ttft_ms":null,"waiting":null}}],)"
      R"("host":{"reason":"nvidia-smi ran but reported no devices","status":"unavailable"},)"
      R"("host_starvation":null,"source":")" +
          std::string(telemetry_source) +
          R"(","system":{"cpus":2,"load_1m":0.5,"load_per_cpu":0.25,)"
          R"("memory_available_mib":null,"memory_total_mib":7940}})");
}

TEST(EngineDocument, SortedKeysAtEveryDepthNullForNonFiniteAndIntegerCounts) {
  std::vector<std::pair<std::string, Snapshot>> scraped;
  // JSON has no way to write NaN or infinity, so these two readings must come out as null while
  // the others keep their numbers.
  scraped.emplace_back("candidate", with({{&Snapshot::kv_cache_used, 0.4},
                                          {&Snapshot::running, nan},
                                          {&Snapshot::waiting, inf},
                                          {&Snapshot::ttft_ms, 12.5},
                                          {&Snapshot::prefill_ms, 300},
                                          {&Snapshot::decode_ms, 700}}));
  scraped.emplace_back("incumbent", telemetry::failed("could not reach x: refused"));
  host::Device hot = device(0, 78000, 80000, 30);
  // The device's own fields are spoiled in the same way, one with an infinity and one left empty;
  // both must become null.
  hot.power_w = inf;
  hot.temperature_c = std::nullopt;
  const EngineReport report =
      assemble(std::move(scraped), available({hot, device(1, 1, 2, 20)}),
               SystemFigures{.cpus = 2, .load_1m = nan, .memory_available_mib = 12});
  const std::string body = to_body(report);
  // ordered_json keeps the keys in the order in which they were written. The plain json type would
  // sort them while parsing, and the check for sorted keys could then never fail.
  const auto doc = nlohmann::ordered_json::parse(body);
  // Writing the parsed document again without indentation must give the same bytes, so any extra
  // white space in the body shows up here.
  EXPECT_EQ(body, doc.dump()) << "not compact";
  EXPECT_EQ(test::unsorted_object(doc), "");

  ASSERT_EQ(doc["backends"].size(), 2u);
  const auto& candidate = doc["backends"][0];
  EXPECT_EQ(candidate["backend"], "candidate");
  // The 19 keys include the error, and each is present even though only six readings were set.
  EXPECT_EQ(candidate["telemetry"].size(), 19u);
  EXPECT_TRUE(candidate["telemetry"]["running"].is_null());
  EXPECT_TRUE(candidate["telemetry"]["waiting"].is_null());
  EXPECT_EQ(candidate["telemetry"]["ttft_ms"], 12.5);
  EXPECT_TRUE(candidate["telemetry"]["error"].is_null());
  EXPECT_EQ(candidate["derived"]["prefill_share"], 0.3);
  EXPECT_EQ(candidate["derived"]["kv_pressure"], false);
  EXPECT_EQ(candidate["derived"]["host_memory_used"], 0.975);
  // With a KV cache at 0.4 and a card at 97.5% memory, the foreign-memory text is the only
  // contradiction left.
  ASSERT_EQ(candidate["contradicts_plan"].size(), 1u);
  EXPECT_EQ(candidate["contradicts_plan"][0], *host::foreign_memory(report.host, 0.4));
  EXPECT_EQ(doc["backends"][1]["backend"], "incumbent");
  EXPECT_EQ(doc["backends"][1]["derived"]["host_memory_used"], 0.975);

  const auto& devices = doc["host"]["devices"];
  ASSERT_EQ(doc["host"]["status"], "available");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0]["power_w"].is_null());
  EXPECT_TRUE(devices[0]["temperature_c"].is_null());
  for (const char* key : {"index", "memory_used_mib", "memory_total_mib", "utilisation_pct"}) {
    SCOPED_TRACE(key);
    // An integer check also rejects a whole number written as a float, such as 2.0.
    EXPECT_TRUE(devices[1][key].is_number_integer());
  }
  EXPECT_TRUE(devices[1]["temperature_c"].is_number_integer());

  const auto& system = doc["system"];
  EXPECT_TRUE(system["cpus"].is_number_integer());
  EXPECT_TRUE(system["load_1m"].is_null());
  // NaN divided by 2 is still NaN, so the derived load is null along with the load itself.
  EXPECT_TRUE(system["load_per_cpu"].is_null());
  EXPECT_TRUE(system["memory_total_mib"].is_null());
  EXPECT_TRUE(system["memory_available_mib"].is_number_integer());
  // The busiest device is at 30, low enough for the starvation text, but without a usable load
  // there is nothing to compare.
  EXPECT_TRUE(doc["host_starvation"].is_null());
}

TEST(EngineDocument, StarvationTextAndInvalidUtf8FromTheHostAreWrittenSafely) {
  std::vector<std::pair<std::string, Snapshot>> scraped;
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library throws on it by default when
  // writing. The report must replace it with U+FFFD and still produce a body that parses.
  scraped.emplace_back("incumbent", telemetry::failed("could not reach x: \xff bad"));
  const EngineReport report = assemble(std::move(scraped), available({device(0, 1, 2, 5)}),
                                       SystemFigures{.cpus = 2, .load_1m = 1.9});
  const auto doc = nlohmann::json::parse(to_body(report));
  EXPECT_EQ(doc["backends"][0]["telemetry"]["error"], "could not reach x: \uFFFD bad");
  ASSERT_TRUE(doc["host_starvation"].is_string());
  // 1.9 over 2 CPUs is 0.95, and the only device is at 5%, so both conditions for the text are
  // met.
  EXPECT_EQ(doc["host_starvation"].get<std::string>().rfind("the host is at 0.95 load per CPU", 0),
            0u);
  EXPECT_EQ(doc["system"]["load_per_cpu"], 0.95);
}

}  // namespace
}  // namespace tarvo::telemetry
