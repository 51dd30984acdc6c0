// Backends that hang, stall, drip or reset, behind the real program, on both outbound paths
// (the client's own plain-http code, and curl, reached through a proxy of the environment):
// each request ends within its deadline, is answered and recorded as a failed backend should
// be, and the gateway's open descriptors come back to where they were.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_backend.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string chat = "/v1/chat/completions";
const std::string stream_head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// The gateway's descriptor count once two readings 100 ms apart agree (at most 5 s).
std::size_t stable_descriptors(pid_t pid) {
  const auto deadline = Clock::now() + 5s;
  std::size_t n = open_descriptors(pid);
  for (;;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t again = open_descriptors(pid);
    if (again == n || Clock::now() >= deadline) return again;
    n = again;
  }
}

// Polls the gateway's descriptor count (closing is asynchronous; nothing signals it) until it is
// `expected` or 10 s have passed; returns the last count.
std::size_t settle_descriptors(pid_t pid, std::size_t expected) {
  const auto deadline = Clock::now() + 10s;
  std::size_t n = open_descriptors(pid);
  while (n != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    n = open_descriptors(pid);
  }
  return n;
}

// The gateway's TCP sockets whose peer is 127.0.0.1:`port` (any state).
std::size_t connections_to(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::size_t n = 0;
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (remote == std::string("0100007F:") + port_hex && inodes.count(inode) != 0) ++n;
  }
  return n;
}

// Polls until the gateway holds no connection to `port` (at most 10 s); returns the last count.
std::size_t settle_connections(pid_t pid, std::uint16_t port) {
  const auto deadline = Clock::now() + 10s;
  std::size_t n = connections_to(pid, port);
  while (n != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    n = connections_to(pid, port);
  }
  return n;
}

// Cuts a connection with a reset (RST), keeping its descriptor for the fake backend to close.
void reset_connection(FakeConnection& c) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(c.fd(), &unspecified, sizeof unspecified);
}

// A listener whose accept queue is full and never drained: the kernel drops further SYNs, so a
// connect to it hangs as one to an address that swallows packets does.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // the fillers' handshakes settle (nothing to await)
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

enum class Ends {
  bad_gateway,  // 502 upstream error saying it timed out, no record
  cut_stream,   // the head, then a stream that never ends cleanly; recorded; WARN
  whole,        // the whole answer; recorded
};

struct Fault {
  const char* name;
  FakeBackend::Script script;  // null: the black hole
  bool streaming;
  Ends ends;
};

std::vector<Fault> faults() {
  return {
      {"never answers",
       [](FakeConnection& c) {
         c.read_request();
         c.wait_closed(30s);
       },
       false, Ends::bad_gateway},
      {"head, then stalls",
       [](FakeConnection& c) {
         c.read_request();
         c.send(stream_head);
         c.wait_closed(30s);
       },
       true, Ends::cut_stream},
      {"stalls in the middle of a chunk",
       [](FakeConnection& c) {
         c.read_request();
         c.send(stream_head + "40\r\ndata: {\"choices\":[]}");
         c.wait_closed(30s);
       },
       true, Ends::cut_stream},
      {"drips one byte a second, under the idle limit",
       [](FakeConnection& c) {
         c.read_request();
         c.send(
             "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n"
             "content-length: 4\r\n\r\n");
         for (char b : std::string("{ }\n")) {
           std::this_thread::sleep_for(1s);  // the fault under test: a slow, steady backend
           if (!c.send(std::string(1, b))) return;
         }
         c.wait_closed(30s);
       },
       false, Ends::whole},
      {"resets in the middle of the stream",
       [](FakeConnection& c) {
         c.read_request();
         c.send(stream_head + "12\r\ndata: {\"a\":1}\n\n\r\n");
         std::this_thread::sleep_for(200ms);
         reset_connection(c);
       },
       true, Ends::cut_stream},
      {"black-holed address", nullptr, false, Ends::bad_gateway},
  };
}

class BackendFaults : public testing::TestWithParam<bool> {
 protected:
  // The gateway in front of `origin`: directly (own path) or through it as the environment's
  // proxy for a name no resolver knows (curl path).
  std::unique_ptr<Gateway> start(const std::string& origin) {
    std::vector<std::string> args{"--no-capture", "--connect-timeout", "1",
                                  "--upstream-idle-timeout", "2"};
    auto env = plain_log_env("warn");
    if (GetParam()) {
      args.insert(args.end(), {"--upstream", "http://upstream.invalid:9/v1"});
      env["http_proxy"] = origin;
    } else {
      args.insert(args.end(), {"--upstream", origin + "/v1"});
    }
    return std::make_unique<Gateway>(args, env);
  }
};

INSTANTIATE_TEST_SUITE_P(Both, BackendFaults, testing::Values(false, true),
                         [](const auto& curl) { return curl.param ? "curl" : "own"; });

TEST_P(BackendFaults, EachEndsWithinItsDeadlineIsRecordedAndLeavesNoDescriptor) {
  for (auto& fault : faults()) {
    SCOPED_TRACE(fault.name);
    std::optional<FakeBackend> backend;
    std::optional<BlackHole> hole;
    std::string origin;
    std::uint16_t port = 0;
    if (fault.script) {
      backend.emplace(fault.script);
      port = backend->port();
      origin = "http://127.0.0.1:" + std::to_string(port);
    } else {
      hole.emplace();
      port = hole->port();
      origin = hole->origin();
    }
    auto gw = start(origin);
    const pid_t pid = gw->process().pid();
    EXPECT_EQ(http_request(gw->port(), "GET", "/healthz").status, 200);
    const std::size_t before = stable_descriptors(pid);

    json body = {{"model", "m"}, {"stream", fault.streaming}, {"messages", json::array()}};
    const auto started = Clock::now();
    HttpConnection c(gw->port(), 20s);
    HttpResponse r = c.request("POST", chat, body.dump(), {{"content-type", "application/json"}});
    const auto took = Clock::now() - started;

    // Idle limit 2 s (ended within a quarter more), connect limit 1 s; slack for a busy machine.
    EXPECT_LT(took, 2500ms + 3s);
    switch (fault.ends) {
      case Ends::bad_gateway: {
        EXPECT_EQ(r.status, 502);
        const json error = json::parse(r.body);
        EXPECT_EQ(error["error"]["type"], "upstream_error");
        const std::string message = error["error"]["message"];
        EXPECT_EQ(message.rfind("upstream incumbent unreachable: ", 0), 0u) << message;
        EXPECT_NE(message.find("imed out"), std::string::npos) << message;
        EXPECT_EQ(get_json(gw->port(), "/metrics/requests"), json::array());
        break;
      }
      case Ends::cut_stream: {
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.complete);
        const json records = wait_for_records(gw->port(), 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["status"], 200);
        EXPECT_EQ(records[0]["streaming"], true);
        EXPECT_TRUE(gw->process().wait_for_stderr("upstream stream error", 5s));
        break;
      }
      case Ends::whole: {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, "{ }\n");
        EXPECT_EQ(wait_for_records(gw->port(), 1).size(), 1u);
        break;
      }
    }
    c.close();
    EXPECT_EQ(settle_connections(pid, port), 0u);
    // curl's per-worker multi handle opens descriptors of its own with its first transfer (they
    // stay for the worker's life), so the whole count is compared on the own path only.
    if (!GetParam()) EXPECT_EQ(settle_descriptors(pid, before), before);
  }
}

TEST(BackendDeadlines, AMirrorToAStalledCandidateEndsAtTheIdleLimitNotItsOverallDeadline) {
  FakeBackend incumbent([](FakeConnection& c) {
    while (c.read_request()) {
      c.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}");
    }
  });
  FakeBackend candidate([](FakeConnection& c) {
    c.read_request();
    c.send(stream_head + "4\r\nabcd\r\n");
    c.wait_closed(30s);
  });
  Gateway gw({"--upstream", incumbent.url(), "--candidate", candidate.url(), "--no-capture",
              "--upstream-idle-timeout", "1.5"},
             plain_log_env("warn"));
  EXPECT_EQ(http_request(gw.port(), "POST", chat, R"({"model":"m"})").status, 200);
  const json mirrors = wait_for_mirrors(gw.port(), 1);
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_EQ(mirrors[0]["status"], 200);  // what was received is kept
  const std::string error = mirrors[0]["error"];
  EXPECT_NE(error.find("imed out"), std::string::npos) << error;
  EXPECT_GE(mirrors[0]["duration_ms"].get<std::uint64_t>(), 1500u);
  EXPECT_LT(mirrors[0]["duration_ms"].get<std::uint64_t>(), 1875u + 3000u);
}

TEST(BackendDeadlines, ZeroAndNonsenseAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--connect-timeout", "0"}, "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
      {{"--upstream-idle-timeout", "0.0"},
       "--upstream-idle-timeout must be a number of seconds above 0 (at most 1000000)"},
      {{"--upstream-idle-timeout", "-1"},
       "--upstream-idle-timeout must be a number of seconds above 0 (at most 1000000)"},
      {{"--connect-timeout", "1s"}, "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"--upstream", "http://127.0.0.1:9/v1", "--no-capture"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess gw(TARVO_GATEWAY_BIN, args);
    auto status = gw.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(gw.stderr_text().rfind("error: " + c.message + "\n\n", 0), 0u) << gw.stderr_text();
  }
}

}  // namespace
}  // namespace tarvo::test
