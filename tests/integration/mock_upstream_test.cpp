// The mock upstream itself, over real sockets: the gateway's integration tests lean on every
// behaviour checked here, so a fault in the mock must show up as a failure of its own first.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Starts the mock upstream as a child process and talks to it over raw loopback sockets, checking
// its HTTP framing, scripted answers, request log, metrics and command-line checks. MockProcess
// returns from its constructor only once the mock has printed its port, so a Connection can be
// opened right after it. Connection keeps unread bytes between calls, so responses must be read in
// the order their requests were sent. read_response parses one response by its own framing, and
// frames splits a streamed body into payloads for the tests to compare. Each test starts its own
// mock, so recorded requests never carry over between tests.
std::string mock_binary() {
#ifdef TARVO_MOCK_BIN
  // A path defined at build time wins; otherwise the path is derived from the running program, so
  // /b/tests/x gives /b/tarvo-mock-upstream.
  return TARVO_MOCK_BIN;
#else
  // The test program lives in <build>/tests, the mock in <build>.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
          "tarvo-mock-upstream")
      .string();
#endif
}

// The mock as a child process, killed when this goes out of scope.
class MockProcess {
 public:
  // Blocks until the child prints its first line or closes its stdout. Port 0 leaves the choice of
  // a free port to the system, so the real one has to be read back from that line.
  explicit MockProcess(std::vector<std::string> args = {}) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Done before the fork, so the child only has to build its argv. The caller's arguments come
    // after the fixed ones.
    args.insert(args.begin(), {mock_binary(), "--port", "0"});
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      // These pointers refer into the strings of args, which stay alive until execv replaces the
      // process image.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test program; the pipe then closes and the parent reports that the mock did not start.
      _exit(127);
    }
    // The parent must drop its copy of the write end, or the read loop below would never see end
    // of file when the child dies without printing a newline.
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("mock did not start: " + line);
    port_ = std::stoi(line.substr(prefix.size()));
  }
  ~MockProcess() {
    // SIGKILL needs no cooperation from a mock that is still holding a hung request; the waitpid
    // after it reaps the child, so no zombie is left.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same process id a second time.
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The defaults describe a failure: read_response returns early with whatever it has, so status 0
// means that the connection ended before a whole head arrived.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;                            // de-chunked
  bool complete = false;                       // the body ended as its framing says
};

// A raw-socket HTTP/1.1 client on one keep-alive connection.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Connection() { close(fd_); }
  // A copy would close the same descriptor twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_raw(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as a failure too.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  void send(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& extra_headers = "") {
    // Each line in extra_headers must end with its own CRLF, because content-length follows
    // directly. The length is sent even for an empty body, as 0.
    send_raw(method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + extra_headers +
             "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  Response request(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& extra_headers = "") {
    send(method, target, body, extra_headers);
    return read_response();
  }

  // Reads exactly one response and leaves any later bytes in buffer_. Waits without a time limit,
  // so it must not be called for a request that hangs. When the peer closes early, the chunks
  // already taken stay in body and complete stays false.
  Response read_response() {
    Response r;
    const std::size_t head_end = read_until("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    const std::string head = take(head_end + 4);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(head.substr(9, 3));
    // Starts after the status line and stops at the empty line: once the last header is consumed,
    // at is head.size() - 2.
    for (std::size_t at = head.find("\r\n") + 2; at + 2 < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Skips the colon and the one space expected after it. A repeated header keeps its last
      // value.
      r.headers[name] = line.substr(line.find(':') + 2);
      at = end + 2;
    }
    // Indexing adds an empty entry when the header is absent, so headers may hold this name, and
    // content-length below, without the peer having sent them.
    if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        const std::size_t line_end = read_until("\r\n");
        if (line_end == std::string::npos) return r;
        // The size line is hexadecimal, so "1a" means 26 bytes; parsing stops at the CR.
        const std::size_t size = std::stoul(take(line_end + 2), nullptr, 16);
        // The two extra bytes are the CRLF after the chunk's data. For the last chunk, of size 0,
        // they are the closing empty line, so a stream counts as complete only after that too;
        // trailers are not handled.
        if (!fill(size + 2)) return r;
        r.body += take(size + 2).substr(0, size);
        if (size == 0) break;
      }
    } else {
      const std::size_t size = std::stoul(r.headers["content-length"]);
      if (!fill(size)) return r;
      r.body = take(size);
    }
    r.complete = true;
    return r;
  }

  // Whether the peer has sent nothing yet (without waiting).
  bool nothing_to_read() const {
    // A closed connection also polls as readable, so a true result means the peer has neither
    // answered nor hung up.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0 && buffer_.empty();
  }

 private:
  // Makes buffer_ hold at least n bytes in total, not n more. It may read past n, and the surplus
  // serves the next call. False means that the peer closed or the receive failed.
  bool fill(std::size_t n) {
    char chunk[16384];
    while (buffer_.size() < n) {
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::size_t read_until(const std::string& marker) {
    // Searches from the start each round, so a marker split over two receives is still found. With
    // 5 bytes buffered and no marker, the first fill(1) returns at once; the next round asks for 6
    // and really waits.
    for (std::size_t have = 0;; have = buffer_.size()) {
      if (auto at = buffer_.find(marker); at != std::string::npos) return at;
      if (!fill(have + 1)) return std::string::npos;
    }
  }
  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  int fd_;
  std::string buffer_;
};

// The JSON payloads of a stream's "data:" frames, in order.
std::vector<std::string> frames(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find("\n\n", at);
    // A frame without its closing blank line is dropped, so a stream cut in mid-frame counts whole
    // frames only.
    if (end == std::string::npos) break;
    // "data: [DONE]" is 12 characters before the blank line, which leaves the 6 of "[DONE]".
    out.push_back(body.substr(at + 6, end - at - 6));  // after "data: "
    at = end + 2;
  }
  return out;
}

const std::string chat = "/v1/chat/completions";

TEST(MockUpstream, WholeAnswersFollowTheScript) {
  MockProcess mock;
  Connection c(mock.port());
  struct Case {
    const char* name;
    json request;
    int status;
    json expected;  // members of the answer that must be as given (null: must be absent)
  };
  // The expected prompt tokens come to ten per message: two messages give 20, and a request
  // without messages gives 0.
  const std::vector<Case> cases = {
      {"defaults",
       {{"model", "m1"}, {"messages", json::array({json::object(), json::object()})}},
       200,
       {{"model", "m1"},
        {"object", "chat.completion"},
        {"/choices/0/message/content", "hello"},
        {"/choices/0/finish_reason", "stop"},
        {"/usage", {{"prompt_tokens", 20}, {"completion_tokens", 1}, {"total_tokens", 21}}}}},
      {"no model, tool and text",
       {{"mock", {{"tool", "lookup"}, {"text", "hi there"}}}},
       200,
       {{"model", "mock"},
        {"/choices/0/message/content", "hi there"},
        {"/choices/0/message/tool_calls/0/function/name", "lookup"},
        {"/usage/prompt_tokens", 0}}},
      {"usage off", {{"mock", {{"usage", false}}}}, 200, {{"usage", nullptr}}},
      {"error status",
       {{"mock", {{"status", 429}}}},
       429,
       {{"/error/message", "mock error"}, {"/error/type", "mock_error"}, {"choices", nullptr}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Response r = c.request("POST", chat, k.request.dump());
    // Stops the whole test, because the cases share one connection and an incomplete answer leaves
    // nothing usable for the next.
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    const json answer = json::parse(r.body);
    for (const auto& [path, value] : k.expected.items()) {
      // Keys without a leading slash name top-level members: "usage" becomes "/usage".
      const json::json_pointer pointer(path[0] == '/' ? path : "/" + path);
      if (value.is_null()) {
        EXPECT_FALSE(answer.contains(pointer)) << path;
      } else {
        // Must be an ASSERT: answer is const, so the lookup on the next line needs the path to
        // exist.
        ASSERT_TRUE(answer.contains(pointer)) << path;
        EXPECT_EQ(answer[pointer], value) << path;
      }
    }
  }
}

TEST(MockUpstream, StreamsFramesThenFinishThenUsageThenDone) {
  MockProcess mock;
  Connection c(mock.port());
  const json request = {{"model", "m2"},
                        {"stream", true},
                        {"messages", json::array({json::object()})},
                        {"mock", {{"chunks", 4}, {"text", "ab"}, {"tool", "search"}}}};
  Response r = c.request("POST", chat, request.dump());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  const auto f = frames(r.body);
  // Four content chunks, then the finish, the usage and the [DONE] frame.
  ASSERT_EQ(f.size(), 7u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json chunk = json::parse(f[i]);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_EQ(chunk["model"], "m2");
    EXPECT_EQ(chunk["choices"][0]["delta"]["content"], "ab");
    // The tool call is expected in the first chunk alone, while the text repeats in each.
    EXPECT_EQ(chunk["choices"][0]["delta"].contains("tool_calls"), i == 0);
  }
  EXPECT_EQ(json::parse(f[0])["choices"][0]["delta"]["tool_calls"][0]["function"]["name"],
            "search");
  const json finish = json::parse(f[4])["choices"][0];
  EXPECT_EQ(finish["delta"], json::object());
  EXPECT_EQ(finish["finish_reason"], "stop");
  const json usage = json::parse(f[5]);
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_EQ(usage["usage"],
            json({{"prompt_tokens", 10}, {"completion_tokens", 4}, {"total_tokens", 14}}));
  EXPECT_EQ(f[6], "[DONE]");

  // The same connection serves on: without usage, and a failing stream's error body.
  r = c.request("POST", chat, R"({"stream":true,"mock":{"chunks":1,"usage":false}})");
  ASSERT_TRUE(r.complete);
  // One content chunk, the finish and [DONE]; there is no usage frame.
  ASSERT_EQ(frames(r.body).size(), 3u);
  EXPECT_EQ(frames(r.body)[2], "[DONE]");
  r = c.request("POST", chat, R"({"stream":true,"mock":{"status":500}})");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  // The error is parsed from the whole body, since it is plain JSON without "data:" framing,
  // though the headers are those of a stream.
  EXPECT_EQ(json::parse(r.body)["error"]["type"], "mock_error");
}

TEST(MockUpstream, CutStreamEndsWithoutTheLastChunk) {
  MockProcess mock;
  // With 3 every content chunk arrives, yet the finish frame, [DONE] and the closing chunk are
  // still missing.
  for (int cut : {0, 2, 3}) {
    SCOPED_TRACE(cut);
    // A new connection for each cut, because read_response can only come back incomplete once the
    // connection has ended.
    Connection c(mock.port());
    const json request = {{"stream", true}, {"mock", {{"chunks", 3}, {"cut_after", cut}}}};
    Response r = c.request("POST", chat, request.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(frames(r.body).size(), static_cast<std::size_t>(cut));
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
  }
}

TEST(MockUpstream, HangingRequestHoldsNoThread) {
  MockProcess mock({"--threads", "1"});
  Connection hanging(mock.port());
  hanging.send("POST", chat, R"({"mock":{"hang":true}})");
  Connection other(mock.port());
  // The one thread still answers, and the hung request was read and recorded.
  json list = json::array();
  // The two connections are independent, so the first listing may be answered before the hung
  // request has been read; hence the retries.
  for (int i = 0; i < 1000 && list.empty(); ++i) {
    list = json::parse(other.request("GET", "/_mock/requests").body);
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["body"], R"({"mock":{"hang":true}})");
  EXPECT_TRUE(other.request("POST", chat, "{}").complete);
  // Checked last, after the single thread has served other requests, so a late answer or a close
  // would show.
  EXPECT_TRUE(hanging.nothing_to_read());
}

TEST(MockUpstream, DefaultMockScriptsBodiesWithoutOne) {
  MockProcess mock({"--default-mock", R"({"hang":true})"});
  // A body with its own "mock" follows it; one without follows the default and hangs.
  Connection c(mock.port());
  EXPECT_EQ(c.request("POST", chat, R"({"mock":{"status":503}})").status, 503);
  Connection hanging(mock.port());
  hanging.send("POST", chat, R"({"model":"m"})");
  json list = json::array();
  // Waits for two records: the 503 request above is listed as well as the hanging one.
  for (int i = 0; i < 1000 && list.size() < 2; ++i) {
    list = json::parse(c.request("GET", "/_mock/requests").body);
  }
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(hanging.nothing_to_read());
}

TEST(MockUpstream, AnswersAsADifferentCandidateWhenAsked) {
  // What a candidate answers differently: the request's "mock.candidate" under --role
  // candidate, every answer's script under --variant; an incumbent ignores "candidate".
  const json script = {{"text", "the quick brown fox"},
                       {"tool", "lookup"},
                       {"candidate",
                        {{"drop_word", 1},
                         {"tool", "search"},
                         {"tool_arguments", R"({"q":1})"},
                         {"finish_reason", "length"}}}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text, tool, arguments, finish;
  };
  // drop_word counts from 0, so 1 removes "quick". The variant replaces the text alone; tool and
  // finish reason still come from the script or its defaults.
  const std::vector<Case> cases = {
      {"incumbent", {}, "the quick brown fox", "lookup", "{}", "stop"},
      {"candidate", {"--role", "candidate"}, "the brown fox", "search", R"({"q":1})", "length"},
      {"variant with a fixed text",
       {"--variant", R"({"text":"something else"})"},
       "something else",
       "lookup",
       "{}",
       "stop"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The role and variant are command-line settings, so each case needs a mock of its own.
    MockProcess mock(k.args);
    Connection c(mock.port());
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "streamed" : "whole");
      Response r = c.request("POST", chat, json{{"stream", stream}, {"mock", script}}.dump());
      ASSERT_TRUE(r.complete);
      json message;
      std::string finish;
      if (stream) {
        const auto f = frames(r.body);
        // Guards the indexing of f[3] below.
        ASSERT_GE(f.size(), 4u);
        // The first frame is the one that carries the tool call.
        message = json::parse(f[0])["choices"][0]["delta"];
        finish = json::parse(f[3])["choices"][0]["finish_reason"];  // 3 chunks, then finish
      } else {
        const json choice = json::parse(r.body)["choices"][0];
        message = choice["message"];
        finish = choice["finish_reason"];
      }
      EXPECT_EQ(message["content"], k.text);
      EXPECT_EQ(message["tool_calls"][0]["function"]["name"], k.tool);
      EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], k.arguments);
      EXPECT_EQ(finish, k.finish);
    }
  }
}

TEST(MockUpstream, ContentTypeAndRawBodyOverrides) {
  MockProcess mock;
  Connection c(mock.port());
  Response r = c.request("POST", chat, R"({"mock":{"content_type":null}})");
  // Uses count because indexing would insert the missing name and hide its absence.
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_EQ(json::parse(r.body)["object"], "chat.completion");
  r = c.request("POST", chat,
                R"({"stream":true,"mock":{"status":502,"content_type":"text/html","raw":"<b>x"}})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers["content-type"], "text/html");
  EXPECT_EQ(r.body, "<b>x");
}

TEST(MockUpstream, RefusesBadScriptsAndUnknownRoutes) {
  MockProcess mock;
  Connection c(mock.port());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // The JSON parser turns the escapes in the content_type case into a real CR and LF, which would
  // start a header line of their own. The 405 case differs from the 404 one in that its path
  // exists.
  const std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", "not json", 400},
      {"POST", "/v1/chat/completions", R"({"mock":[]})", 400},
      {"POST", "/v1/chat/completions", R"({"mock":{"status":"500"}})", 400},
      {"POST", "/v1/chat/completions", R"({"mock":{"chunks":-1}})", 400},
      {"POST", "/v1/chat/completions", R"({"mock":{"content_type":"a\r\nb: c"}})", 400},
      {"GET", "/v1/chat/completions", "", 405},
      {"POST", "/elsewhere", "{}", 404},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    Response r = c.request(k.method, k.target, k.body);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, k.status);
    EXPECT_FALSE(json::parse(r.body)["error"]["message"].get<std::string>().empty());
  }
}

TEST(MockUpstream, RemembersTheLastRequestsAndForgetsOnDelete) {
  MockProcess mock;
  Connection c(mock.port());
  c.request("POST", "/base/v1/chat/completions?x=1", R"({"n":-1})",
            "X-Tag: first\r\nx-tag: second\r\nAuthorization: Bearer k\r\n");
  // With the request before it that makes 1003 recorded, so a limit of 1000 drops n = -1, 0 and 1
  // and leaves n = 2 at the front.
  for (int i = 0; i < 1002; ++i) c.request("POST", chat, json({{"n", i}}).dump());
  c.request("GET", "/metrics");  // not a chat request: not remembered

  json list = json::parse(c.request("GET", "/_mock/requests").body);
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front()["body"], R"({"n":2})");
  EXPECT_EQ(list.back()["body"], R"({"n":1001})");
  EXPECT_EQ(list.back()["method"], "POST");

  ASSERT_EQ(c.request("DELETE", "/_mock/requests").status, 200);
  // Sent again because the first copy has been pushed out of the log. The repeated tag checks that
  // names are lower-cased and the last value wins.
  c.request("POST", "/base/v1/chat/completions?x=1", "{}",
            "X-Tag: first\r\nx-tag: second\r\nAuthorization: Bearer k\r\n");
  list = json::parse(c.request("GET", "/_mock/requests").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["target"], "/base/v1/chat/completions?x=1");
  EXPECT_EQ(list[0]["headers"]["x-tag"], "second");
  EXPECT_EQ(list[0]["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(list[0]["body"], "{}");
}

TEST(MockUpstream, MetricsFromFixtureFileOrFailure) {
  {
    MockProcess mock;
    Response r = Connection(mock.port()).request("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4");
    for (const char* series :
         {"vllm:kv_cache_usage_perc{", "vllm:num_requests_running{",
          "vllm:time_to_first_token_seconds_sum{", "vllm:request_success_total{"}) {
      EXPECT_NE(r.body.find(series), std::string::npos) << series;
    }
  }
  // The process id keeps test programs running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("mock-metrics-" + std::to_string(getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mock starts.
  std::ofstream(path) << "vllm:num_requests_running 5\n";
  {
    MockProcess mock({"--metrics-file", path.string()});
    EXPECT_EQ(Connection(mock.port()).request("GET", "/metrics").body,
              "vllm:num_requests_running 5\n");
  }
  std::filesystem::remove(path);
  {
    MockProcess mock({"--metrics-status", "503", "--metrics-delay-ms", "1"});
    Response r = Connection(mock.port()).request("GET", "/metrics");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "error");
  }
}

TEST(MockUpstream, RefusesBadCommandLines) {
  for (const char* bad :
       {"--port x", "--threads 0", "--metrics-status 99", "--bogus 1",
        "--metrics-file /nonexistent/metrics", "--default-mock '[1]'",
        "--default-mock '{\"status\":99}'", "--role judge", "--variant '{\"drop_word\":-1}'"}) {
    SCOPED_TRACE(bad);
    // The shell strips the single quotes around the JSON arguments, so the mock receives them as
    // plain JSON.
    const std::string command = mock_binary() + " " + bad + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, which has to be decoded. Exit code 2 also tells a refusal
    // from the shell's 127 for a program it cannot find.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace
