// GET /metrics/engine against real engines (the mock upstream's /metrics) and a real host probe:
// backends in name order, every way a scrape can fail, bodies that are not metrics, and the
// GPU section with a fake nvidia-smi first on the gateway's PATH, or none at all.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_connection.hpp"
#include "support/json_order.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

// These 18 keys together with error make up the 19 members expected of each telemetry object, so a
// new reading has to be added here and to those counts.
const char* const number_keys[] = {"kv_cache_used",     "running",         "waiting",
                                   "ttft_ms",           "itl_ms",          "prompt_tokens",
                                   "generation_tokens", "prefix_hit_rate", "queue_ms",
                                   "prefill_ms",        "decode_ms",       "e2e_ms",
                                   "finished_stop",     "finished_length", "finished_abort",
                                   "draft_acceptance",  "kv_reuse_gap_s",  "lora_adapters"};

// The end of the reason given when nvidia-smi cannot be run. It is matched as a suffix because the
// system's own words come before it.
const std::string no_driver_sentence =
    ". On a machine with no NVIDIA driver this is expected, not a fault \u2014 AMD would need "
    "rocm-smi, which is not implemented rather than guessed at.";

// Has no trailing slash and no path, so tests can add "/" or "/v1" themselves and check how the
// gateway joins "/metrics" to it.
std::string origin(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> without_capture(std::vector<std::string> args) {
  args.emplace_back("--no-capture");
  return args;
}

// A gateway whose PATH is exactly `path_dir`: the only nvidia-smi it can find is one put there.
struct EngineGateway {
  EngineGateway(std::vector<std::string> args, const std::string& path_dir)
      : gateway(without_capture(std::move(args)), {{"PATH", path_dir}}) {}

  // The endpoint's answer: always 200, JSON, compact.
  json fetch() const {
    // The checks here are all of the EXPECT kind, because the ASSERT macros need a function
    // returning void and this one returns the document.
    const HttpResponse r = http_request(gateway.port(), "GET", "/metrics/engine");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // An ordered parse keeps the keys as they came, so dumping it again reproduces the body only
    // if it had no extra spaces. The plain json type would sort the keys and hide a wrong order
    // from the next check.
    const auto doc = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(r.body, doc.dump()) << "not compact";
    EXPECT_EQ(unsorted_object(doc), "");
    return json::parse(r.body);
  }

  // Tests declare their mock engines before this object, so the gateway is destroyed first and its
  // engines outlive it.
  Gateway gateway;
};

// A failed scrape keeps the full shape of an entry: each reading is present but null, and error
// says why. The derived host_memory_used is left out on purpose, since it comes from the host
// probe and not from the scrape.
void expect_failed_entry(const json& entry, const std::string& name, const std::string& error) {
  SCOPED_TRACE(name);
  EXPECT_EQ(entry["backend"], name);
  EXPECT_EQ(entry["telemetry"]["error"], error);
  for (const char* key : number_keys) EXPECT_TRUE(entry["telemetry"][key].is_null()) << key;
  EXPECT_EQ(entry["telemetry"].size(), 19u);
  for (const char* key : {"kv_pressure", "truncation_rate", "abandon_rate", "prefill_share"}) {
    EXPECT_TRUE(entry["derived"][key].is_null()) << key;
  }
  // Without readings there is nothing to hold against the plan, so the list is empty rather than
  // null.
  EXPECT_EQ(entry["contradicts_plan"], json::array());
}

class EngineTelemetry : public ::testing::Test {
 protected:
  // Must stay declared before empty_path_, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir dir_;
  const std::string empty_path_ = (dir_ / "empty-path").string();

  // The directory has to exist but stay empty, so a lookup through PATH finds no nvidia-smi even
  // on a machine that has one.
  void SetUp() override { std::filesystem::create_directory(empty_path_); }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// The candidate sorts first by name but answers 400 ms late, so an order based on arrival would
// put the incumbent first and fail.
TEST_F(EngineTelemetry, TwoBackendsInNameOrderWhicheverAnswersFirst) {
  MockUpstream incumbent;
  MockUpstream candidate({"--metrics-delay-ms", "400"});  // finishes last
  EngineGateway gw({"--upstream", incumbent.url(), "--candidate", candidate.url()}, empty_path_);
  const json doc = gw.fetch();

  // The five members are backends, host, host_starvation, source and system.
  EXPECT_EQ(doc.size(), 5u);
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(doc["backends"].size(), 2u);
  EXPECT_EQ(doc["backends"][0]["backend"], "candidate");
  EXPECT_EQ(doc["backends"][1]["backend"], "incumbent");
  for (const json& entry : doc["backends"]) {
    SCOPED_TRACE(entry["backend"].get<std::string>());
    const json& t = entry["telemetry"];
    EXPECT_EQ(entry.size(), 4u);
    EXPECT_EQ(t.size(), 19u);
    EXPECT_TRUE(t["error"].is_null()) << t["error"];
    // The mock publishes a vLLM exposition: 7 running, 2 waiting, 41.32% of the KV cache.
    EXPECT_EQ(t["running"], 7.0);
    EXPECT_EQ(t["waiting"], 2.0);
    EXPECT_EQ(t["kv_cache_used"], 0.4132);
    EXPECT_EQ(t["finished_length"], 611.0);
    const json& d = entry["derived"];
    // At 41.32% the cache is not under pressure; the value is false and not null because there was
    // a reading.
    EXPECT_EQ(d["kv_pressure"], false);
    // All finished requests form the base: 9412 + 611 + 96 = 10119. So 611 truncated gives about
    // 0.0604 and 96 aborted about 0.0095.
    EXPECT_DOUBLE_EQ(d["truncation_rate"].get<double>(), 611.0 / (9412 + 611 + 96));
    EXPECT_DOUBLE_EQ(d["abandon_rate"].get<double>(), 96.0 / (9412 + 611 + 96));
    // Computed from the readings in the same document, so it checks the formula, prefill over
    // prefill plus decode, without repeating the mock's figures.
    EXPECT_DOUBLE_EQ(d["prefill_share"].get<double>(),
                     t["prefill_ms"].get<double>() /
                         (t["prefill_ms"].get<double>() + t["decode_ms"].get<double>()));
    // Null because this gateway's PATH holds no nvidia-smi, even though the engine itself
    // answered.
    EXPECT_TRUE(d["host_memory_used"].is_null());
    // 6% of completions hit the token limit; nothing else contradicts the plan.
    ASSERT_EQ(entry["contradicts_plan"].size(), 1u);
    // The share of 0.0604 is shown as a whole percent; only the start of the sentence is fixed.
    EXPECT_EQ(entry["contradicts_plan"][0].get<std::string>().rfind("6% of completions", 0), 0u);
  }
  const std::string source = doc["source"];
  // Only the scheme and the closing note are compared, so the address between them may change
  // without breaking this test.
  EXPECT_EQ(source.rfind("https://", 0), 0u);
  const std::string note = " (checked 2026-07-27)";
  EXPECT_EQ(source.substr(source.size() - note.size()), note);
}

TEST_F(EngineTelemetry, WithoutACandidateTheIncumbentOnce) {
  MockUpstream incumbent;
  EngineGateway gw({"--upstream", incumbent.url()}, empty_path_);
  const json doc = gw.fetch();
  ASSERT_EQ(doc["backends"].size(), 1u);
  EXPECT_EQ(doc["backends"][0]["backend"], "incumbent");
  EXPECT_TRUE(doc["backends"][0]["telemetry"]["error"].is_null());
}

TEST_F(EngineTelemetry, StatusOutside2xxIsTheErrorWithItsReasonPhrase) {
  MockUpstream incumbent({"--metrics-status", "404"});
  MockUpstream candidate({"--metrics-status", "503"});
  // The candidate's address ends in a slash, yet the error expected below has a single slash
  // before metrics, so the gateway must not double it.
  EngineGateway gw({"--upstream", incumbent.url(), "--candidate", origin(candidate.port()) + "/"},
                   empty_path_);
  const json doc = gw.fetch();
  ASSERT_EQ(doc["backends"].size(), 2u);
  expect_failed_entry(doc["backends"][0], "candidate",
                      origin(candidate.port()) + "/metrics returned HTTP 503 Service Unavailable");
  expect_failed_entry(doc["backends"][1], "incumbent",
                      incumbent.url() + "/metrics returned HTTP 404 Not Found");
}

// One engine answers too late and the other cannot be connected to; neither may cost the caller
// the other entry or the host section.
TEST_F(EngineTelemetry, SlowAndUnreachableEnginesStillGiveTheDocument) {
  // A delay of 5 s is far beyond the 1.5 s limit named in the expected error, so a slow test
  // machine does not change the outcome.
  MockUpstream slow({"--metrics-delay-ms", "5000"});
  const std::uint16_t nobody = free_port();
  EngineGateway gw({"--upstream", origin(nobody) + "/v1", "--candidate", slow.url()}, empty_path_);
  const json doc = gw.fetch();
  ASSERT_EQ(doc["backends"].size(), 2u);
  expect_failed_entry(doc["backends"][0], "candidate",
                      slow.url() + "/metrics did not answer within 1.5s");
  // The end of this text varies with the system, so it is read first, checked by its prefix and
  // then passed to the helper, whose remaining checks are what count for this entry.
  const std::string unreachable = doc["backends"][1]["telemetry"]["error"];
  const std::string prefix = "could not reach " + origin(nobody) + "/v1/metrics: ";
  ASSERT_EQ(unreachable.rfind(prefix, 0), 0u) << unreachable;
  EXPECT_GT(unreachable.size(), prefix.size());  // the client's own words follow
  expect_failed_entry(doc["backends"][1], "incumbent", unreachable);
  EXPECT_EQ(doc["host"]["status"], "unavailable");
}

TEST_F(EngineTelemetry, BodiesThatAreNotMetricsBecomeErrorTexts) {
  std::string binary;
  // As 131 is odd, each run of 256 steps yields every byte value once, starting 7, 138, 13. The
  // blob therefore holds NUL and bytes that are not valid UTF-8, sixteen times each.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
  const std::string html =
      "<!doctype html><html><head><title>It works</title></head><body>hello</body></html>\n";
  // A real exposition, repeated past 50 MB: it would parse, were it read whole.
  const std::size_t fixture_size =
      http_request(MockUpstream().port(), "GET", "/metrics").body.size();
  // Guards the division on the next line against an empty exposition.
  ASSERT_GT(fixture_size, 0u);
  // The division rounds down, so the extra copy takes the total past 50,000,000 bytes. A fixture
  // of 10,000 bytes, for instance, would give 5001 copies.
  const std::string huge_repeat = std::to_string(50 * 1000 * 1000 / fixture_size + 1);

  const std::string none_of_the_series =
      "/metrics responded but published none of the expected series; the engine may not be "
      "vLLM, or the names have drifted";
  // The limit is 8 * 1024 * 1024 bytes. The endless case can only end if reading stops at that
  // limit, since waiting for the end of the body would never finish.
  const std::string too_large = "/metrics: the body exceeds 8388608 bytes";
  // The engine's address is known only once its mock runs, so the expected error is kept as the
  // text before it and the text after it.
  struct Case {
    const char* name;
    std::vector<std::string> mock_args;
    std::string want_before_url;
    std::string want_after_url;
  };
  // The first three bodies are read whole and hold none of the series, while the last two are
  // given up partway, so they get a different error. The files are written while this table is
  // being built, before any mock starts.
  const std::vector<Case> cases = {
      {"html page", {"--metrics-file", write_file("index.html", html)}, "", none_of_the_series},
      {"binary bytes", {"--metrics-file", write_file("blob.bin", binary)}, "", none_of_the_series},
      {"empty body", {"--metrics-file", write_file("empty", "")}, "", none_of_the_series},
      {"50 MB exposition", {"--metrics-repeat", huge_repeat}, "could not read ", too_large},
      {"endless exposition", {"--metrics-repeat", "0"}, "could not read ", too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream engine(c.mock_args);
    EngineGateway gw({"--upstream", engine.url()}, empty_path_);
    // The fetched document is a temporary that lives until the end of this statement, so passing a
    // reference into it is fine here but keeping one would not be.
    expect_failed_entry(gw.fetch()["backends"][0], "incumbent",
                        c.want_before_url + engine.url() + c.want_after_url);
  }
}

TEST_F(EngineTelemetry, AnExpositionJustUnderTheBodyCapIsReadWhole) {
  const std::size_t fixture_size =
      http_request(MockUpstream().port(), "GET", "/metrics").body.size();
  ASSERT_GT(fixture_size, 0u);
  // Rounding down gives the largest number of whole copies that fits in the limit, so the body
  // falls short of it by less than one copy, or meets it exactly.
  const std::size_t repeat = 8 * 1024 * 1024 / fixture_size;
  MockUpstream engine({"--metrics-repeat", std::to_string(repeat)});
  EngineGateway gw({"--upstream", engine.url()}, empty_path_);
  // Copied into a value, because the document it comes from is gone after this line.
  const json t = gw.fetch()["backends"][0]["telemetry"];
  EXPECT_TRUE(t["error"].is_null()) << t["error"];
  // Every copy of the exposition counts: 7 running and 611 truncated in each.
  EXPECT_EQ(t["running"], 7.0 * static_cast<double>(repeat));
  EXPECT_EQ(t["finished_length"], 611.0 * static_cast<double>(repeat));
}

TEST_F(EngineTelemetry, NoNvidiaSmiOnThePathIsAnUnavailableHost) {
  MockUpstream engine;
  EngineGateway gw({"--upstream", engine.url()}, empty_path_);
  const json doc = gw.fetch();
  // An unavailable host has only status and reason, with no empty device list.
  EXPECT_EQ(doc["host"].size(), 2u);
  EXPECT_EQ(doc["host"]["status"], "unavailable");
  const std::string reason = doc["host"]["reason"];
  EXPECT_EQ(reason.rfind("nvidia-smi could not be run: ", 0), 0u) << reason;
  // The reason must be longer than the fixed ending, which also keeps the subtraction on the next
  // line from wrapping around.
  ASSERT_GT(reason.size(), no_driver_sentence.size());
  EXPECT_EQ(reason.substr(reason.size() - no_driver_sentence.size()), no_driver_sentence);
  EXPECT_TRUE(doc["backends"][0]["derived"]["host_memory_used"].is_null());
  // With no accelerator to compare against, the verdict is null, whatever the load on the machine.
  EXPECT_TRUE(doc["host_starvation"].is_null());

  // These figures come from the machine running the test, so only their types and how they relate
  // to each other can be checked. They are present even though the GPU probe failed.
  const json& system = doc["system"];
  ASSERT_TRUE(system["cpus"].is_number_integer());
  EXPECT_GE(system["cpus"].get<int>(), 1);
  ASSERT_TRUE(system["load_1m"].is_number());
  EXPECT_DOUBLE_EQ(system["load_per_cpu"].get<double>(),
                   system["load_1m"].get<double>() / system["cpus"].get<double>());
  ASSERT_TRUE(system["memory_total_mib"].is_number_integer());
  ASSERT_TRUE(system["memory_available_mib"].is_number_integer());
  EXPECT_LE(system["memory_available_mib"].get<std::uint64_t>(),
            system["memory_total_mib"].get<std::uint64_t>());
}

// Holds one round open with a script that waits for a file, lets six callers arrive meanwhile, and
// then counts how often the script ran.
TEST_F(EngineTelemetry, ConcurrentCallsShareTheRoundInFlight) {
  const std::string bin = (dir_ / "bin").string();
  std::filesystem::create_directory(bin);
  const std::string runs = (dir_ / "runs").string();
  const std::string release = (dir_ / "release").string();
  // Counts its runs, then holds the round until the test releases it.
  const std::string tool = bin + "/nvidia-smi";
  // Each run appends one line to the runs file, so the number of lines is the number of rounds.
  // The script then polls for the release file before it prints a single card.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "echo run >> '" +
                             runs +
                             "'\n"
                             "while [ ! -e '" +
                             release +
                             "' ]; do sleep 0.02; done\n"
                             "printf '0, NVIDIA A100-SXM4-80GB, 1024, 81920, 40, 45, 71.5\\n'\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // The gateway's PATH is this directory alone; the script needs sleep.
  std::filesystem::create_symlink("/bin/sleep", bin + "/sleep");

  MockUpstream engine;
  EngineGateway gw({"--upstream", engine.url()}, bin);
  // Before the first run the file does not exist; the stream then yields no lines and the count is
  // 0, which the wait loop below relies on.
  auto run_count = [&] {
    std::ifstream in(runs);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  constexpr int callers = 6;
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only to its own slot, with no lock and no
  // reallocation under the others.
  std::vector<HttpResponse> answers(callers);
  std::atomic<int> sent{0};
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      // The 30 s allowance is longer than the 20 s the main thread may wait before it releases the
      // round.
      HttpConnection c(gw.gateway.port(), 30s);
      c.send_request("GET", "/metrics/engine");
      // Counted after the request has been sent, so reaching six means that every caller has
      // written its request, not merely started.
      ++sent;
      answers[i] = c.read_response();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Needs both conditions: all the requests sent and the script running. If the deadline passes,
  // the test still goes on to create the release file, so the threads can finish and the checks
  // report what happened.
  while ((sent < callers || run_count() == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The gateway reads what was sent at once; nothing signals that it has, so give it a moment.
  std::this_thread::sleep_for(300ms);
  // The script tests only that the file exists. It stays in place, so the later round is not held
  // up.
  std::ofstream(release) << "go";
  // All the answers are written once the threads are joined; reading them earlier would be a data
  // race.
  for (auto& t : threads) t.join();

  // Six calls but one run: the callers that arrived during the round waited for its result.
  EXPECT_EQ(run_count(), 1u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    // Equal bodies, live load figures included, show that the callers got one shared document.
    EXPECT_EQ(a.body, answers[0].body);
  }
  // A call after the round has ended starts a new one.
  EXPECT_EQ(http_request(gw.gateway.port(), "GET", "/metrics/engine").status, 200);
  // Shows that the result is shared only while a round is running and is not kept for later calls.
  EXPECT_EQ(run_count(), 2u);
}

TEST_F(EngineTelemetry, AFakeNvidiaSmiFirstOnThePathGivesDevicesAndForeignMemory) {
  const std::string bin = (dir_ / "bin").string();
  std::filesystem::create_directory(bin);
  // Answers only the exact query; the first card is nearly full, the busiest is at 40%.
  const std::string tool = bin + "/nvidia-smi";
  // Any other number or wording of arguments makes the script exit with 64, so a change to the
  // gateway's query must be made here as well. The second card reports [N/A] for temperature and
  // power, which must come out as null.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "[ $# -eq 2 ] || exit 64\n"
                         "[ \"$1\" = \"--query-gpu=index,name,memory.used,memory.total,"
                         "utilization.gpu,temperature.gpu,power.draw\" ] || exit 64\n"
                         "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 64\n"
                         "printf '0, NVIDIA A100-SXM4-80GB, 78000, 80000, 10, 45, 71.5\\n'\n"
                         "printf '1, NVIDIA A100-SXM4-80GB, 1024, 81920, 40, [N/A], [N/A]\\n'\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

  MockUpstream engine;                               // KV cache at 41.32%
  MockUpstream hosted({"--metrics-status", "404"});  // no KV reading
  // The engine with a KV reading is the candidate and the one answering 404 is the incumbent, so
  // the entries come back in that order.
  EngineGateway gw({"--upstream", hosted.url(), "--candidate", engine.url()}, bin);
  const json doc = gw.fetch();

  EXPECT_EQ(doc["host"]["status"], "available");
  EXPECT_EQ(doc["host"]["devices"],
            json::parse(R"([{"index":0,"memory_total_mib":80000,"memory_used_mib":78000,)"
                        R"("name":"NVIDIA A100-SXM4-80GB","power_w":71.5,"temperature_c":45,)"
                        R"("utilisation_pct":10},)"
                        R"({"index":1,"memory_total_mib":81920,"memory_used_mib":1024,)"
                        R"("name":"NVIDIA A100-SXM4-80GB","power_w":null,"temperature_c":null,)"
                        R"("utilisation_pct":40}])"));

  ASSERT_EQ(doc["backends"].size(), 2u);
  const json& candidate = doc["backends"][0];
  // The fullest card decides: 78000 / 80000 is 0.975, while the second card is at 1024 / 81920, or
  // 0.0125. An average over the cards would hide the full one.
  EXPECT_EQ(candidate["derived"]["host_memory_used"], 0.975);
  ASSERT_EQ(candidate["contradicts_plan"].size(), 2u);
  EXPECT_EQ(candidate["contradicts_plan"][0].get<std::string>().rfind("6% of completions", 0), 0u);
  // Each figure is rounded on its own from the exact values: 97.5 becomes 98, 41.32 becomes 41,
  // and the difference of 56.18 becomes 56. Subtracting the rounded figures would give 57.
  EXPECT_EQ(candidate["contradicts_plan"][1],
            "the card is at 98% memory but the engine's KV cache is only at 41%. Roughly 56% of "
            "the device is held by another process \u2014 engine telemetry alone cannot show you "
            "this.");
  // The host figure belongs to every entry; a backend without a KV reading gets no such text.
  const json& incumbent = doc["backends"][1];
  EXPECT_EQ(incumbent["derived"]["host_memory_used"], 0.975);
  // The same 0.975 appears in this entry, but with no cache figure to set against it no share can
  // be put down to another process.
  EXPECT_EQ(incumbent["contradicts_plan"], json::array());

  // Host starvation follows this machine's own load: the busiest device is at 40%.
  const json& load = doc["system"]["load_per_cpu"];
  ASSERT_TRUE(load.is_number());
  // The load cannot be set by the test, so both outcomes are accepted, split at 0.9 load per CPU.
  if (load.get<double>() >= 0.9) {
    char figure[32];
    // The sentence shows two decimals, so a load of 0.934 appears as 0.93. The 40% in it is the
    // higher of the two cards' 10 and 40.
    std::snprintf(figure, sizeof figure, "%.2f", load.get<double>());
    EXPECT_EQ(doc["host_starvation"],
              std::string("the host is at ") + figure +
                  " load per CPU while the busiest accelerator is only 40% utilised. The GPU is "
                  "waiting on the host \u2014 tokenisation, sampling or data loading \u2014 and "
                  "a bigger card will not fix that.");
  } else {
    EXPECT_TRUE(doc["host_starvation"].is_null());
  }
}

}  // namespace
}  // namespace tarvo::test
