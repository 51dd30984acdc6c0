// GET /metrics over real sockets: the exposition after real traffic (mirrors, captures, a phase
// change), checked line by line, by `promtool check metrics`, and by a real Prometheus server
// that scrapes the gateway and answers queries about it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/version.hpp"
#include "support/child_process.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

const std::string token = "metrics-test-token";

std::string chat_body(bool stream, bool usage) {
  json body = {{"model", "m"},
               {"stream", stream},
               {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
               {"mock", {{"usage", usage}}}};
  return body.dump();
}

HttpResponse chat(std::uint16_t port, bool stream, bool usage) {
  return http_request(port, "POST", "/v1/chat/completions", chat_body(stream, usage),
                      {{"content-type", "application/json"}});
}

// The value of the sample line that starts with `series` (name and labels exactly as
// written), or nullopt when there is none.
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      return std::stod(text.substr(at + series.size() + 1));
    }
    at += series.size();
  }
  return std::nullopt;
}

std::string metrics_text(std::uint16_t port) {
  auto r = http_request(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

// Polls GET /metrics until `series` reads at least `want`; returns the last text.
std::string metrics_when(std::uint16_t port, const std::string& series, double want) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = metrics_text(port);
    if (sample(text, series).value_or(-1) >= want) break;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

// Runs a command through the shell; its status and what it printed (both streams).
std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  return {pclose(pipe), output};
}

struct Traffic {
  MockUpstream mock;
  TempDir dir;
  Gateway gw{{"--upstream", mock.url(), "--candidate", mock.url(), "--capture",
              (dir / "c.log").string()},
             {{"TARVO_ADMIN_TOKEN", token}}};

  // Two whole answers with usage, one streamed without; a phase change; every mirror ended.
  void send() {
    ASSERT_EQ(chat(gw.port(), false, true).status, 200);
    ASSERT_EQ(chat(gw.port(), false, true).status, 200);
    ASSERT_EQ(chat(gw.port(), true, false).status, 200);
    auto r = http_request(gw.port(), "POST", "/control/phase",
                          R"({"cluster":"team-a","phase":{"phase":"off"},"reason":"metrics test"})",
                          {{"content-type", "application/json"},
                           {"authorization", "Bearer " + token}});
    ASSERT_EQ(r.status, 200) << r.body;
    wait_for_records(gw.port(), 3);
    wait_for_mirrors(gw.port(), 3);
  }
};

TEST(PrometheusMetrics, CountsTrafficMirrorsCapturesAndPhases) {
  Traffic t;
  t.send();
  std::string text = metrics_when(t.gw.port(), R"(tarvo_captures_total{outcome="stored"})", 3);
  // A connection counts as open until the server has seen its close, so an earlier client's
  // (the last poll's) may still be counted beside this scrape's own: scrape again until it is not.
  for (int i = 0; i < 100 && sample(text, "tarvo_connections_open") != 1.0; ++i) {
    std::this_thread::sleep_for(20ms);
    text = metrics_text(t.gw.port());
  }
  struct Case {
    std::string series;
    double value;
  };
  const Case cases[] = {
      {R"(tarvo_requests_total{backend="incumbent",code="200",streaming="false"})", 2},
      {R"(tarvo_requests_total{backend="incumbent",code="200",streaming="true"})", 1},
      {R"(tarvo_request_duration_seconds_count{backend="incumbent",streaming="false"})", 2},
      {R"(tarvo_request_duration_seconds_bucket{backend="incumbent",streaming="true",le="+Inf"})",
       1},
      {R"(tarvo_request_duration_seconds_count{backend="candidate",streaming="false"})", 0},
      {R"(tarvo_stream_first_byte_seconds_count{backend="incumbent"})", 1},
      {R"(tarvo_unreported_answers_total{backend="incumbent"})", 1},
      {R"(tarvo_mirrors_total{backend="candidate",outcome="ok"})", 3},
      {R"(tarvo_mirrors_total{backend="candidate",outcome="shed"})", 0},
      {R"(tarvo_captures_total{outcome="stored"})", 3},
      {R"(tarvo_captures_total{outcome="not_stored"})", 0},
      {R"(tarvo_capture_backlog)", 0},
      {R"(tarvo_route_phase{route="default",phase="shadow"})", 1},
      {R"(tarvo_route_phase{route="default",phase="off"})", 0},
      {R"(tarvo_route_phase{route="team-a",phase="off"})", 1},
      {R"(tarvo_route_candidate_percent{route="default"})", 0},
      {R"(tarvo_transitions_total)", 1},
      {R"(tarvo_connections_refused_total)", 0},
      {R"(tarvo_connections_open)", 1},  // this scrape's own
      {R"(tarvo_build_info{version=")" + std::string(version()) + "\"}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(sample(text, c.series), c.value) << text;
  }
  // Reported usage counts: the mock's whole answers report some tokens of each kind.
  EXPECT_GT(sample(text, R"(tarvo_tokens_total{backend="incumbent",kind="prompt"})").value_or(0),
            0);
  EXPECT_GT(
      sample(text, R"(tarvo_tokens_total{backend="incumbent",kind="completion"})").value_or(0), 0);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    SCOPED_TRACE(name);
    EXPECT_GT(sample(text, name).value_or(0), 0);
  }
  // No label carries what a client chose (its model name "m").
  EXPECT_EQ(text.find("\"m\""), std::string::npos);

  // Prometheus' own checker accepts the page (no lint problems either).
  const std::string file = (t.dir / "metrics.txt").string();
  std::ofstream(file) << text;
  auto [status, output] = run_command("promtool check metrics < " + file);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << output;
}

// The JSON answer of Prometheus' instant query API, or null while it does not answer.
json query(std::uint16_t port, const std::string& promql) {
  std::string encoded;
  for (unsigned char c : promql) {
    if (std::isalnum(c) || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      encoded += hex;
    }
  }
  try {
    auto r = http_request(port, "GET", "/api/v1/query?query=" + encoded);
    if (r.status != 200) return nullptr;
    return json::parse(r.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The single value of an instant query, once Prometheus has one (polled up to two minutes).
std::optional<double> scraped_value(std::uint16_t port, const std::string& promql, double want) {
  std::optional<double> last;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    json answer = query(port, promql);
    if (answer.is_object() && answer["status"] == "success" &&
        !answer["data"]["result"].empty()) {
      last = std::stod(answer["data"]["result"][0]["value"][1].get<std::string>());
      if (*last >= want) return last;
    }
    std::this_thread::sleep_for(250ms);
  }
  return last;
}

TEST(PrometheusMetrics, ARealPrometheusScrapesTheGateway) {
  Traffic t;
  const std::uint16_t prometheus_port = free_port();
  const std::string config = (t.dir / "prometheus.yml").string();
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: tarvo\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:"
                        << t.gw.port() << "']\n";
  ChildProcess prometheus("/usr/bin/prometheus",
                          {"--config.file=" + config,
                           "--storage.tsdb.path=" + (t.dir / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
  ASSERT_TRUE(wait_until_accepting(prometheus_port, 60s)) << prometheus.stderr_text();
  t.send();

  EXPECT_EQ(scraped_value(prometheus_port, R"(sum(tarvo_requests_total{code="200"}))", 3), 3);
  EXPECT_EQ(scraped_value(prometheus_port, R"(tarvo_mirrors_total{outcome="ok"})", 3), 3);
  EXPECT_EQ(
      scraped_value(prometheus_port, R"(tarvo_route_phase{route="team-a",phase="off"})", 1), 1);
  EXPECT_EQ(scraped_value(prometheus_port, R"(up{job="tarvo"})", 1), 1);
  prometheus.kill();
}

}  // namespace
}  // namespace tarvo::test
