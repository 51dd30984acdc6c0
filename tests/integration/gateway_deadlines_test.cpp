// Hostile and careless clients against the real gateway with short client deadlines: each kind
// of stalled connection is closed within its deadline plus some slack, a flowing stream is never
// cut, a half-closed client still gets its answer, and a fresh /healthz answers throughout.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With --client-timeout 1 and --keepalive-timeout 1 a deadline passes 1 s after its start and at
// most a few watchdog ticks (a quarter second each) later; the rest of the slack is for a busy
// machine.
constexpr auto deadline = 1s;
constexpr auto slack = 4s;

std::string chat_body(const nlohmann::json& mock, bool stream) {
  nlohmann::json body = {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  if (stream) body["stream"] = true;
  body["mock"] = mock;
  return body.dump();
}

class GatewayDeadlines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = new MockUpstream();
    gateway_ = new Gateway({"--upstream", mock_->url(), "--no-capture", "--client-timeout", "1",
                            "--keepalive-timeout", "1"});
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete mock_;
    gateway_ = nullptr;
    mock_ = nullptr;
  }
  static std::uint16_t port() { return gateway_->port(); }
  static void expect_healthy() { EXPECT_EQ(http_request(port(), "GET", "/healthz").body, "ok"); }

  static MockUpstream* mock_;
  static Gateway* gateway_;
};
MockUpstream* GatewayDeadlines::mock_ = nullptr;
Gateway* GatewayDeadlines::gateway_ = nullptr;

TEST_F(GatewayDeadlines, StalledClientsAreClosedWithinTheirDeadline) {
  const std::string post = "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\n";
  struct Case {
    const char* name;
    std::function<void(HttpConnection&)> act;  // what the client does before it stalls
    int status;                                // the answer before the close; 0: none
  };
  const Case cases[] = {
      {"nothing sent", [](HttpConnection&) {}, 0},
      {"half a head", [](HttpConnection& c) { c.send_raw("GET /healthz HTTP/1.1\r\nho"); }, 408},
      {"head and 10 of 100 body bytes",
       [&](HttpConnection& c) { c.send_raw(post + "content-length: 100\r\n\r\n0123456789"); }, 0},
      {"idle after one answer",
       [](HttpConnection& c) { EXPECT_EQ(c.request("GET", "/healthz").status, 200); }, 0},
      {"100-continue and no body",
       [&](HttpConnection& c) {
         c.send_raw(post + "content-length: 10\r\nexpect: 100-continue\r\n\r\n");
         EXPECT_EQ(c.read_head().status, 100);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    c.act(conn);
    const auto stalled = Clock::now();
    if (c.status != 0) {
      conn.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(deadline + slack));
      auto r = conn.read_response();
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_TRUE(conn.closed_by_server(deadline + slack));
    EXPECT_GE(Clock::now() - stalled, deadline - 100ms);  // not before its deadline
    expect_healthy();
  }
}

TEST_F(GatewayDeadlines, ManyStalledClientsDoNotKeepOthersWaiting) {
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(port()));
    if (i % 2 == 0) stalled.back()->send_raw("GET /heal");
  }
  expect_healthy();
  for (auto& c : stalled) EXPECT_TRUE(c->closed_by_server(deadline + slack));
  expect_healthy();
}

TEST_F(GatewayDeadlines, FramingRefusalsStillCloseAtOnce) {
  const char* cases[] = {
      "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\n",
      "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked, gzip\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    HttpConnection c(port());
    c.send_raw(raw);
    EXPECT_EQ(c.read_response().status, 400);
    EXPECT_TRUE(c.closed_by_server(slack));
    expect_healthy();
  }
}

TEST_F(GatewayDeadlines, AHalfClosedClientGetsItsAnswer) {
  {
    HttpConnection c(port());
    c.send_raw("GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n");
    c.shutdown_send();
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(c.closed_by_server(slack));
  }
  {
    // The answer takes longer than the client deadline, and the client has stopped sending.
    HttpConnection c(port());
    c.send_request("POST", "/v1/chat/completions",
                   chat_body({{"head_delay_ms", 1500}, {"text", "late"}}, false));
    c.shutdown_send();
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("late"), std::string::npos);
  }
  {
    HttpConnection c(port());
    c.send_request("POST", "/v1/chat/completions",
                   chat_body({{"chunks", 3}, {"delay_ms", 200}, {"text", "streamed"}}, true));
    c.shutdown_send();
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
  }
  expect_healthy();
}

TEST_F(GatewayDeadlines, AFlowingStreamOutlastsTheClientDeadline) {
  HttpConnection c(port());
  const auto started = Clock::now();
  auto r = c.request("POST", "/v1/chat/completions",
                     chat_body({{"chunks", 12}, {"delay_ms", 250}, {"text", "x"}}, true));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_GT(Clock::now() - started, 2 * deadline);  // it did outlast the deadline
  // And a keep-alive request right after it is served.
  EXPECT_EQ(c.request("GET", "/healthz").body, "ok");
}

TEST_F(GatewayDeadlines, AClientThatStopsReadingIsCut) {
  // About 25 MB of stream, far more than the socket buffers between the two hold.
  HttpConnection c(port());
  c.send_request("POST", "/v1/chat/completions",
                 chat_body({{"chunks", 400}, {"text", std::string(64 * 1024, 'x')}}, true));
  EXPECT_EQ(c.read_head().status, 200);
  std::this_thread::sleep_for(deadline + 2s);  // the client reads nothing for longer than S
  c.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(slack));
  std::size_t chunks = 0;
  bool cut = false;
  try {
    while (c.read_chunk()) ++chunks;
  } catch (const std::runtime_error&) {
    cut = true;  // the connection ended before the terminating chunk
  }
  EXPECT_TRUE(cut) << chunks << " chunks read";
  expect_healthy();
}

TEST_F(GatewayDeadlines, ASlowBackendIsNotTheClientsStall) {
  HttpConnection c(port());
  auto r = c.request("POST", "/v1/chat/completions",
                     chat_body({{"head_delay_ms", 2500}, {"text", "slow"}}, false));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("slow"), std::string::npos);
}

// Under an open-file limit of 64 (so a cap of 51 connections), with more idle connections than
// that: the ones past the cap, or past the descriptors left, are accepted and closed at once and
// the refusals are logged; /healthz answers again once the idle ones reach their deadline.
TEST(GatewayConnectionCap, RefusesPastItsLimitAndRecoversWhenIdleOnesTimeOut) {
  const std::uint16_t port = free_port();
  ChildProcess gw(
      "/usr/bin/prlimit",
      {"--nofile=64", TARVO_GATEWAY_BIN, "--upstream", "http://127.0.0.1:9/v1", "--no-capture",
       "--port", std::to_string(port), "--client-timeout", "1", "--keepalive-timeout", "1"},
      plain_log_env("warn"));
  ASSERT_TRUE(wait_until_accepting(port, 20s)) << gw.stderr_text();

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<HttpConnection>(port));
  EXPECT_TRUE(gw.wait_for_stderr(" WARN tarvo_gateway::proxy: connection refused reason=", 10s))
      << gw.stderr_text();
  EXPECT_NE(gw.stderr_text().find(" count="), std::string::npos);

  // Every idle connection ends: refused at once, or closed at its deadline.
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_server(deadline + slack));
  idle.clear();

  bool recovered = false;
  const auto give_up = Clock::now() + 10s;
  while (!recovered && Clock::now() < give_up) {
    try {
      recovered = http_request(port, "GET", "/healthz").body == "ok";
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(100ms);  // refused again: try once more shortly
    }
  }
  EXPECT_TRUE(recovered) << gw.stderr_text();
  EXPECT_FALSE(gw.wait_exit(0ms).has_value());
}

TEST(GatewayConnectionCap, AnExplicitCapRefusesTheConnectionPastIt) {
  const std::uint16_t port = free_port();
  ChildProcess gw(TARVO_GATEWAY_BIN,
                  {"--upstream", "http://127.0.0.1:9/v1", "--no-capture", "--port",
                   std::to_string(port), "--max-connections", "2"},
                  plain_log_env("warn"));
  ASSERT_TRUE(wait_until_accepting(port, 20s)) << gw.stderr_text();
  // A connection that is served and stays open (the probe of wait_until_accepting may still
  // hold a place for a moment).
  auto served_connection = [port] {
    const auto give_up = Clock::now() + 10s;
    for (;;) {
      auto c = std::make_unique<HttpConnection>(port);
      try {
        if (c->request("GET", "/healthz").body == "ok") return c;
      } catch (const std::runtime_error&) {
        if (Clock::now() > give_up) throw;
        std::this_thread::sleep_for(100ms);
      }
    }
  };
  auto first = served_connection();
  auto second = served_connection();
  HttpConnection third(port);
  EXPECT_TRUE(third.closed_by_server(slack));
  EXPECT_TRUE(gw.wait_for_stderr(
      " WARN tarvo_gateway::proxy: connection refused reason=\"connection limit\" count=", 10s))
      << gw.stderr_text();
  first->close();
  // Once one leaves, a new connection is served.
  bool served = false;
  const auto give_up = Clock::now() + 10s;
  while (!served && Clock::now() < give_up) {
    try {
      served = http_request(port, "GET", "/healthz").body == "ok";
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(100ms);  // the close may not have been seen yet
    }
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace tarvo::test
