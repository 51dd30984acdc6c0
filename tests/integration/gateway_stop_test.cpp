// A clean stop, end to end: the real gateway with capture on, signalled while idle, while
// answers are in flight and while captures wait to be written; then the log read back with the
// real tarvo-captures.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests send chat requests through a real gateway to a MockUpstream while it captures to a
// file, signal the process with kill, and wait for its exit. Where the log is read back, each
// request has its own x-request-id, and the ids found by the reader program are compared with the
// ids sent. Final comparisons come after the exit, when nothing more can be written.
const std::string chat = "/v1/chat/completions";

// Builds a chat request whose "mock" object steers the mock upstream, for example {"chunks": 6,
// "delay_ms": 300}. The "stream" key is left out altogether when the flag is false.
std::string body_of(const std::string& text, json mock, bool stream = false) {
  json body = {{"model", "m1"},
               {"messages", json::array({{{"role", "user"}, {"content", text}}})},
               {"mock", std::move(mock)}};
  if (stream) body["stream"] = true;
  return body.dump();
}

unsigned mode_of_file(const fs::path& path) {
  struct stat st {};
  // 0xFFFF lies outside what the mask below can yield, so a file that cannot be examined never
  // equals an expected mode.
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  // Drops the file-type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// Whether a connection to the port is refused (tried until `wait` passes).
bool refused_within(std::uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Only a refusal proves that nothing listens any more. A successful connect or another error
    // leads to a further try.
    if (rc != 0 && err == ECONNREFUSED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns a multiset so that a request logged twice shows up as a difference. `status` receives
// the reader's exit status, or -1 if it did not finish within 60 seconds.
std::multiset<std::string> ids_in_log(const fs::path& key, const fs::path& log, int& status) {
  ChildProcess reader(TARVO_CAPTURES_BIN, {"--key", key.string(), log.string()});
  status = reader.wait_exit(60s).value_or(-1);
  std::multiset<std::string> ids;
  std::istringstream lines(reader.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    // A line that is not JSON, or has no string request_id, throws and fails the test instead of
    // being skipped.
    ids.insert(json::parse(line)["request_id"].get<std::string>());
  }
  return ids;
}

// Waits until the mock has received `n` chat requests.
bool mock_received(const MockUpstream& mock, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The count covers everything this mock has received, so callers must include their earlier
    // requests in `n`.
    if (mock.requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// gtest builds a new fixture for each test, so each has its own directory, log and key. Cases
// looped inside one test share them.
class GatewayStop : public ::testing::Test {
 protected:
  std::unique_ptr<Gateway> start(const MockUpstream& mock, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--upstream", mock.url(), "--capture", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The serve logger is raised to info because the drain test searches stderr for its "stopped"
    // line.
    return std::make_unique<Gateway>(args, plain_log_env("warn,tarvo_gateway::serve=info"));
  }
  TempDir dir_;
  // Built from dir_, which must stay declared above it: members are initialised in declaration
  // order.
  fs::path log_ = dir_ / "c.log";
  // The gateway is given the log's path but not this one; the tests look for the key beside the
  // log, under the same stem.
  fs::path key_ = dir_ / "c.key";
};

// What the gateway is busy with at the moment the signal arrives.
enum class Scene { idle, whole_in_flight, stream_in_flight, deep_backlog };

TEST_F(GatewayStop, TheFirstSignalDrainsAndEveryAnsweredRequestIsInTheLog) {
  struct Case {
    const char* name;
    int sig;
    Scene scene;
  };
  const Case cases[] = {
      {"SIGTERM idle", SIGTERM, Scene::idle},
      {"SIGINT idle", SIGINT, Scene::idle},
      {"SIGTERM whole answer in flight", SIGTERM, Scene::whole_in_flight},
      {"SIGINT whole answer in flight", SIGINT, Scene::whole_in_flight},
      {"SIGTERM stream in flight", SIGTERM, Scene::stream_in_flight},
      {"SIGINT stream in flight", SIGINT, Scene::stream_in_flight},
      {"SIGTERM deep backlog", SIGTERM, Scene::deep_backlog},
      {"SIGINT deep backlog", SIGINT, Scene::deep_backlog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the previous case's records must go before the ids are
    // compared.
    fs::remove(log_);
    MockUpstream mock;
    auto gw = start(mock);
    const std::uint16_t port = gw->port();
    // Ids the client has a full answer for. The log must hold exactly these, once each.
    std::multiset<std::string> answered;
    // A few answers first, the last connection kept open and idle.
    HttpConnection idle(port);
    for (int i = 0; i < 3; ++i) {
      const std::string id = std::string(c.name) + "-before-" + std::to_string(i);
      auto r = idle.request("POST", chat, body_of("hello " + id, json::object()),
                            {{"x-request-id", id}});
      ASSERT_EQ(r.status, 200);
      answered.insert(id);
    }

    std::unique_ptr<HttpConnection> busy;
    const std::string busy_id = std::string(c.name) + "-in-flight";
    if (c.scene == Scene::whole_in_flight) {
      busy = std::make_unique<HttpConnection>(port);
      busy->send_request("POST", chat, body_of("slow", {{"head_delay_ms", 1500}}),
                         {{"x-request-id", busy_id}});
      // Three earlier requests plus this one make 4. Signalling sooner could hit the gateway
      // before it had forwarded the request, which would test something else.
      ASSERT_TRUE(mock_received(mock, 4));
    } else if (c.scene == Scene::stream_in_flight) {
      busy = std::make_unique<HttpConnection>(port);
      // Six chunks 300 ms apart keep the stream going for over a second, long enough for the
      // signal to land inside it.
      busy->send_request("POST", chat,
                         body_of("slow", {{"chunks", 6}, {"delay_ms", 300}}, /*stream=*/true),
                         {{"x-request-id", busy_id}});
      ASSERT_EQ(busy->read_head().status, 200);
      ASSERT_TRUE(busy->read_chunk());  // the stream has begun
    } else if (c.scene == Scene::deep_backlog) {
      // Sixty bodies of 256 KiB put at least 15 MiB through the capture, so that records can still
      // be waiting to be written when the signal arrives.
      const std::string big(256 * 1024, 'q');
      for (int i = 0; i < 60; ++i) {
        const std::string id = std::string(c.name) + "-deep-" + std::to_string(i);
        auto r =
            idle.request("POST", chat, body_of(big + id, json::object()), {{"x-request-id", id}});
        ASSERT_EQ(r.status, 200);
        answered.insert(id);
      }
    }

    ASSERT_EQ(::kill(gw->process().pid(), c.sig), 0);
    // Checked before the busy answer is read: an idle connection has to be closed without waiting
    // for the others to drain.
    EXPECT_TRUE(idle.closed_by_server(5s));
    EXPECT_TRUE(refused_within(port, 5s));
    if (busy) {
      busy->set_timeout(10s);
      // The stream case gets a placeholder here, because its head and first chunk have already
      // been consumed and the rest is read chunk by chunk.
      HttpResponse r = c.scene == Scene::whole_in_flight ? busy->read_response() : HttpResponse{};
      if (c.scene == Scene::stream_in_flight) {
        std::string rest;
        bool ended = false;
        // An exception leaves `ended` false, so a cut stream is reported with the message below
        // and the exit and log checks still run.
        try {
          while (auto chunk = busy->read_chunk()) rest += *chunk;
          ended = true;
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(ended) << "the stream did not end with its terminator";
        EXPECT_NE(rest.find("[DONE]"), std::string::npos) << rest;
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.complete);
      }
      answered.insert(busy_id);
    }
    // A timeout yields an empty optional, which is unequal to 0 and fails too.
    EXPECT_EQ(gw->process().wait_exit(30s), 0);
    const std::string err = gw->process().stderr_text();
    EXPECT_NE(err.find("INFO tarvo_gateway::serve: stopped requests_drained="), std::string::npos)
        << err;
    int status = -1;
    // Equality works both ways: a lost record, an unexpected one and a duplicate all fail.
    EXPECT_EQ(ids_in_log(key_, log_, status), answered);
    EXPECT_EQ(status, 0);
  }
}

TEST_F(GatewayStop, ASecondSignalEndsTheProcessAtOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    MockUpstream mock;
    auto gw = start(mock);
    HttpConnection busy(gw->port());
    // Forty chunks at 500 ms last about 20 seconds, well past the 5 allowed for the exit below, so
    // finishing the drain cannot be mistaken for obeying the second signal.
    busy.send_request("POST", chat, body_of("long", {{"chunks", 40}, {"delay_ms", 500}}, true));
    ASSERT_EQ(busy.read_head().status, 200);
    ASSERT_TRUE(busy.read_chunk());
    ASSERT_EQ(::kill(gw->process().pid(), sig), 0);
    // Two pending signals of the same kind can merge into one. The refused port shows that the
    // first has been acted on, so the second counts separately.
    ASSERT_TRUE(refused_within(gw->port(), 5s));  // the first one has been taken
    ASSERT_EQ(::kill(gw->process().pid(), sig), 0);
    // The shell's convention for death by signal: 143 for SIGTERM (15), 130 for SIGINT (2).
    EXPECT_EQ(gw->process().wait_exit(5s), 128 + sig);
  }
}

TEST_F(GatewayStop, ADrainTimeoutCutsALongStreamAndKeepsWhatArrived) {
  MockUpstream mock;
  // One second of draining against a stream of about 20 seconds, so the timeout is what ends it.
  auto gw = start(mock, {"--drain-timeout", "1"});
  HttpConnection busy(gw->port());
  busy.send_request("POST", chat, body_of("long", {{"chunks", 40}, {"delay_ms", 500}}, true),
                    {{"x-request-id", "long-one"}});
  ASSERT_EQ(busy.read_head().status, 200);
  ASSERT_TRUE(busy.read_chunk());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(gw->process().pid(), SIGTERM), 0);
  // Cutting a request at the timeout still counts as a clean stop: the status is 0, unlike after a
  // second signal.
  EXPECT_EQ(gw->process().wait_exit(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);  // well before the stream's end
  const std::string err = gw->process().stderr_text();
  EXPECT_NE(err.find("requests_cut=1"), std::string::npos) << err;
  int status = -1;
  // The client never got its full answer, yet the request must have a record. How much of the
  // stream that record holds is not compared.
  EXPECT_EQ(ids_in_log(key_, log_, status), (std::multiset<std::string>{"long-one"}));
  EXPECT_EQ(status, 0);
}

TEST_F(GatewayStop, ReadyzSaysOkWhileServing) {
  MockUpstream mock;
  auto gw = start(mock);
  auto r = http_request(gw->port(), "GET", "/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// Polls the log until the reader finds `n` records in it.
bool log_holds(const fs::path& key, const fs::path& log, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = -1;
    // Each round runs the reader on a log the gateway still has open. The reader's status is
    // ignored, as only the number of records matters here.
    if (ids_in_log(key, log, status).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(GatewayStop, HangUpReopensALogThatWasRenamedAway) {
  MockUpstream mock;
  // Built without start() because this test waits for a line from the capture store's logger,
  // which start() leaves at warn.
  auto gw = std::make_unique<Gateway>(
      std::vector<std::string>{"--upstream", mock.url(), "--capture", log_.string()},
      plain_log_env("warn,tarvo_gateway::capture::store=info"));
  auto send = [&](const std::string& id) {
    auto r = http_request(gw->port(), "POST", chat, body_of("hi " + id, json::object()),
                          {{"x-request-id", id}});
    // ASSERT returns from the lambda only; a failed send is recorded and the test body carries on.
    ASSERT_EQ(r.status, 200);
  };
  send("old-1");
  send("old-2");
  // Both records must be on disk before the rename, or they could end up in the new file.
  ASSERT_TRUE(log_holds(key_, log_, 2));
  const fs::path rotated = log_.string() + ".1";
  // A rename does not affect an open descriptor, so the gateway would go on writing to the renamed
  // file until told to reopen.
  fs::rename(log_, rotated);
  ASSERT_EQ(::kill(gw->process().pid(), SIGHUP), 0);
  // Sending before this line appears could put new-1 into the old file.
  ASSERT_TRUE(gw->process().wait_for_stderr(
      "INFO tarvo_gateway::capture::store: capture log reopened path=\"" + log_.string() + "\"",
      10s))
      << gw->process().stderr_text();
  // The file created on reopening must be readable and writable by its owner alone.
  EXPECT_EQ(mode_of_file(log_), 0600u);
  send("new-1");
  send("new-2");
  ASSERT_TRUE(log_holds(key_, log_, 2));
  ASSERT_EQ(::kill(gw->process().pid(), SIGTERM), 0);
  EXPECT_EQ(gw->process().wait_exit(30s), 0);
  int status = -1;
  // The same key file reads the rotated log and the new one, so reopening must not switch to
  // another key.
  EXPECT_EQ(ids_in_log(key_, rotated, status), (std::multiset<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ids_in_log(key_, log_, status), (std::multiset<std::string>{"new-1", "new-2"}));
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tarvo::test
