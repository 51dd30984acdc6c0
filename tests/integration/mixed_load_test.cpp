// A few seconds of everything at once against the real gateway: whole and streamed answers,
// clients that leave mid-stream, a candidate that stalls, closes and resets at random, a phase
// change every fifth of a second, every /metrics path polled, capture on. Then the books must
// balance: a record for every answer a backend gave, a mirror record for every mirrored request,
// a capture in the log for every "capture stored", and a clean stop. Built with a sanitizer, the
// same run is the sanitizer's mixed load (the gateway's own reports fail it).
//
// TARVO_MIXED_LOAD_SECONDS sets the length of the load (default 4).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string token = "mixed-load-token";

std::chrono::seconds load_length() {
  const char* text = std::getenv("TARVO_MIXED_LOAD_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 4);
}

struct Tally {
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> answered_by_backend{0};  // a head from a backend reached the client
  std::atomic<std::size_t> unexpected{0};
  std::atomic<std::size_t> timed_out{0};
};

// One client's loop: whole answers, streams read to the end, and streams left after the first
// chunk, at random, each on a fresh connection. A read that waits for the connection's timeout
// fails the test (the gateway left a client hanging).
void client_loop(std::uint16_t port, unsigned seed, std::chrono::steady_clock::time_point until,
                 Tally& tally) {
  std::minstd_rand random(seed);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const int kind = static_cast<int>(random() % 3);  // 0 whole, 1 stream, 2 stream left early
    json body = {{"model", "m-" + std::to_string(random() % 4)},
                 {"messages", json::array({{{"role", "user"}, {"content", "mail a@b.org"}}})},
                 {"mock", {{"chunks", 6}, {"delay_ms", kind == 2 ? 20 : 0}}}};
    if (kind != 0) body["stream"] = true;
    try {
      HttpConnection c(port, 20s);
      c.send_request("POST", "/v1/chat/completions", body.dump(),
                     {{"content-type", "application/json"},
                      {"x-request-id", "s" + std::to_string(seed) + "-" + std::to_string(i)}});
      tally.sent.fetch_add(1);
      if (kind != 2) {
        const HttpResponse r = c.read_response();
        if (r.header("x-tarvo-backend")) tally.answered_by_backend.fetch_add(1);
        continue;
      }
      const HttpResponse head = c.read_head();
      if (!head.header("x-tarvo-backend")) continue;  // the gateway's own 502 (a whole body)
      tally.answered_by_backend.fetch_add(1);
      (void)c.read_chunk();
      (random() % 2 == 0) ? c.reset() : c.close();
    } catch (const std::exception& e) {
      // The candidate cut the stream this client was reading: the connection ended early.
      if (std::string_view(e.what()).find("timed out") != std::string_view::npos) {
        tally.timed_out.fetch_add(1);
      }
    }
  }
}

TEST(MixedLoad, EverythingAtOnceKeepsTheBooksAndStopsCleanly) {
  TempDir dir;
  const std::string log = (dir / "c.log").string();
  const std::string key = (dir / "c.key").string();
  MockUpstream incumbent;
  MockUpstream candidate({"--faults", "20"});
  auto env = plain_log_env("warn,tarvo_gateway::proxy=debug");
  env["TARVO_ADMIN_TOKEN"] = token;
  Gateway gw({"--upstream", incumbent.url(), "--candidate", candidate.url(), "--capture", log,
              "--key", key},
             env);

  const auto until = std::chrono::steady_clock::now() + load_length();
  Tally tally;
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    threads.emplace_back([&, seed] { client_loop(gw.port(), seed, until, tally); });
  }
  threads.emplace_back([&] {  // an operator who cannot make up their mind
    const char* phases[] = {R"({"phase":"shadow"})", R"({"phase":"canary","percent":30})",
                            R"({"phase":"split","to_candidate":true})", R"({"phase":"cut"})",
                            R"({"phase":"off"})"};
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const std::string change = std::string(R"({"phase":)") + phases[i % 5] +
                                 R"(,"reason":"mixed load","confirmed":true})";
      auto r = http_request(gw.port(), "POST", "/control/phase", change,
                            {{"content-type", "application/json"},
                             {"authorization", "Bearer " + token}});
      if (r.status != 200) tally.unexpected.fetch_add(1);
      std::this_thread::sleep_for(200ms);
    }
  });
  threads.emplace_back([&] {  // the console and a scraper
    const char* paths[] = {"/metrics/requests", "/metrics/mirrors", "/metrics/engine",
                           "/control/phase",    "/control/history", "/healthz",
                           "/readyz",           "/"};
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      auto r = http_request(gw.port(), "GET", paths[i % 8]);
      if (r.status != 200) tally.unexpected.fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tally.unexpected.load(), 0u);
  EXPECT_EQ(tally.timed_out.load(), 0u);
  ASSERT_GT(tally.sent.load(), 0u);

  // Every answer a backend gave has its record (streams left early finish a moment later).
  const json records = wait_for_records(gw.port(), tally.answered_by_backend.load(), 30s);
  EXPECT_EQ(records.size(), tally.answered_by_backend.load());
  std::size_t mirrored = 0;
  for (const json& r : records) mirrored += r["mirrored_to"].is_null() ? 0 : 1;
  const json mirrors = wait_for_mirrors(gw.port(), mirrored, 30s);
  EXPECT_EQ(mirrors.size(), mirrored);

  ASSERT_EQ(::kill(gw.process().pid(), SIGTERM), 0);
  EXPECT_EQ(gw.process().wait_exit(30s), 0);
  const std::string err = gw.process().stderr_text();
  EXPECT_EQ(count_of(err, "log lines dropped"), 0u);
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                             "runtime error:", "ERROR tarvo"}) {
    EXPECT_EQ(count_of(err, report), 0u) << report << "\n" << err.substr(0, 20000);
  }

  ChildProcess reader(TARVO_CAPTURES_BIN, {"--key", key, log});
  EXPECT_EQ(reader.wait_exit(60s), 0) << reader.stderr_text();
  std::istringstream lines(reader.stdout_text());
  std::size_t stored = 0;
  for (std::string line; std::getline(lines, line);) ++stored;
  EXPECT_EQ(stored, count_of(err, "capture stored"));
  EXPECT_GT(stored, 0u);
}

}  // namespace
}  // namespace tarvo::test
