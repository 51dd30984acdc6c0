// The chat-completions road end to end: the real gateway in front of the real mock upstream
// (or a scripted backend where the mock cannot play the part), over real sockets.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/fake_backend.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

// Sends chat requests through running gateway processes and compares what the client receives,
// what the backend was sent and what the gateway records at /metrics/requests or logs. Most
// fixture tests share one mock and one gateway, so records pile up from test to test while the
// mock's list of requests is cleared before each test; tests on the shared gateway therefore count
// records first and look only past that count. Tests that need special timing, flags or
// environment start their own gateway. Scripted backends run handlers that hand facts back to the
// test body through promises, and the futures fix the order of steps between the two sides.
const std::string chat = "/v1/chat/completions";

// The mock argument travels inside the request as the member "mock" and tells the mock upstream
// how to answer. For example, {{"chunks", 2}} with stream set gives
// {"messages":[...],"mock":{"chunks":2},"model":"m1","stream":true}, with keys sorted because
// nlohmann::json keeps objects in key order.
std::string request_body(json mock = json::object(), bool stream = false) {
  // The innermost pairs form one object and the brace around them makes the array, so messages
  // becomes [{"content":"hi","role":"user"}].
  json body = {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  if (stream) body["stream"] = true;
  // A caller that writes {} passes a JSON null rather than an empty object; empty() is true for
  // both, so neither adds a "mock" member.
  if (!mock.empty()) body["mock"] = std::move(mock);
  return body.dump();
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) {
  // Room for 16 hexadecimal digits, CR, LF and the terminating zero, 19 bytes in all, which covers
  // a 64-bit size.
  char size[20];
  // Chunk sizes are hexadecimal and count only the data, not the line ends around it: the 15 bytes
  // of data: {"a":1} and its two newlines give "f".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Chunked framing without a content-length, so a handler that sends this must follow it with
// chunk() pieces, and with "0\r\n\r\n" if the stream is to end cleanly.
const std::string stream_head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

class GatewayChat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mock must be up first, because the gateway takes its URL on the command line.
    mock_ = new MockUpstream();
    gateway_ = new Gateway({"--upstream", mock_->url(), "--no-capture"});
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so the gateway does not outlive the upstream it points at.
    delete gateway_;
    delete mock_;
  }
  // Lets a test expect exactly one request in the mock's list, or none. The gateway's records are
  // not reset here.
  void SetUp() override { mock_->clear_requests(); }
  static std::uint16_t port() { return gateway_->port(); }
  // The same request sent straight to the mock, for byte comparisons.
  static HttpResponse direct(const std::string& body) {
    return http_request(mock_->port(), "POST", "/v1/chat/completions", body);
  }
  static json records() { return get_json(port(), "/metrics/requests"); }

  // Static because suite set-up runs without a test object; the pair lives from the first fixture
  // test to the last.
  static MockUpstream* mock_;
  static Gateway* gateway_;
};
MockUpstream* GatewayChat::mock_ = nullptr;
Gateway* GatewayChat::gateway_ = nullptr;

TEST_F(GatewayChat, WholeAnswerIsRelayedByteForByteWithTheHeaderTable) {
  // The text holds a two-byte UTF-8 character, so re-encoding or escaping on the way would show up
  // in the byte comparison.
  const std::string body = request_body({{"text", "caf\xc3\xa9"}});
  // The mock's own answer to the same body serves as the expected value, so the test relies on the
  // mock answering identically twice.
  auto expected = direct(body);
  auto r = http_request(port(), "POST", chat, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected.body);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
  // These two headers belong to streamed answers only; a whole answer has a content-length
  // instead.
  EXPECT_FALSE(r.header("cache-control").has_value());
  EXPECT_FALSE(r.header("x-accel-buffering").has_value());
  EXPECT_TRUE(r.header("content-length").has_value());
}

TEST_F(GatewayChat, StreamedAnswerIsRelayedInChunksByteForByte) {
  const std::string body = request_body({{"chunks", 4}}, true);
  auto expected = direct(body);
  auto r = http_request(port(), "POST", chat, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, expected.body);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
  // Header order: content-type, cache-control, x-accel-buffering, x-tarvo-backend.
  std::vector<std::string> names;
  // The framing headers are left out, so their place among the others is not pinned; the remaining
  // names must match in number and order.
  for (const auto& [n, v] : r.headers) {
    if (n != "transfer-encoding" && n != "content-length") names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "x-accel-buffering",
                                             "x-tarvo-backend"}));
}

TEST_F(GatewayChat, AnswersAreRecordedWithTheirMeteredTokens) {
  // The shared gateway already holds records of earlier tests. With 5 before, the three requests
  // below land at indexes 5, 6 and 7, in that order because each call returns before the next
  // starts.
  const auto before = records().size();
  http_request(port(), "POST", chat, request_body({{"chunks", 2}}, true));
  http_request(port(), "POST", chat, request_body({{"usage", false}, {"chunks", 3}}, true));
  http_request(port(), "POST", chat, request_body());
  // Polls for the records instead of reading once, so the test does not depend on a record being
  // visible the moment the client has its answer.
  json list = wait_for_records(port(), before + 3);
  ASSERT_EQ(list.size(), before + 3);
  const json& streamed = list[before];
  EXPECT_EQ(streamed["backend"], "incumbent");
  EXPECT_EQ(streamed["failed_over"], false);
  EXPECT_EQ(streamed["mirrored_to"], nullptr);
  EXPECT_EQ(streamed["reason"], "phase off — incumbent only");
  EXPECT_EQ(streamed["model"], "m1");
  EXPECT_EQ(streamed["streaming"], true);
  EXPECT_EQ(streamed["status"], 200);
  // Two chunks with usage present are metered from the usage numbers. The next request turns usage
  // off, and its three chunks are only counted as deltas.
  EXPECT_EQ(streamed["metered"],
            json::parse(R"({"kind":"reported","prompt_tokens":10,"completion_tokens":2})"));
  EXPECT_EQ(list[before + 1]["metered"], json::parse(R"({"kind":"unreported","deltas":3})"));
  EXPECT_EQ(list[before + 2]["streaming"], false);
  EXPECT_EQ(list[before + 2]["metered"],
            json::parse(R"({"kind":"reported","prompt_tokens":10,"completion_tokens":1})"));
  // Members come in declaration order.
  auto raw = http_request(port(), "GET", "/metrics/requests").body;
  // Searches the raw text, since parsing into nlohmann::json would sort the keys and lose the
  // order being checked.
  EXPECT_NE(raw.find(R"({"backend":"incumbent","failed_over":false,"mirrored_to":null,"reason":)"),
            std::string::npos);
}

TEST_F(GatewayChat, ChunksReachTheClientBeforeTheStreamEnds) {
  std::promise<void> first_chunk_seen;
  // A shared_future can be copied, so the handler holds its own copy; a plain future is move-only
  // and could not be captured this way.
  auto seen = first_chunk_seen.get_future().share();
  FakeBackend backend([seen](FakeConnection& c) {
    if (!c.read_request()) return;
    c.send(stream_head + chunk("data: {\"a\":1}\n\n"));
    // The limit keeps a failure finite: if the gateway held the first chunk back, the handler
    // would go on after 20 s instead of both sides waiting on each other for good.
    seen.wait_for(20s);  // the rest only after the client has the first chunk
    c.send(chunk("data: {\"b\":2}\n\n") + "0\r\n\r\n");
  });
  Gateway gw({"--upstream", backend.url(), "--no-capture"});
  HttpConnection c(gw.port());
  c.send_request("POST", chat, request_body({}, true));
  auto head = c.read_head();
  EXPECT_EQ(head.status, 200);
  auto first = c.read_chunk();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "data: {\"a\":1}\n\n");
  first_chunk_seen.set_value();
  auto second = c.read_chunk();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "data: {\"b\":2}\n\n");
  // No value here means the terminating zero-size chunk was read, so the stream ended in order.
  EXPECT_FALSE(c.read_chunk().has_value());
}

TEST(GatewayChatProxy, PlainHttpGoesThroughTheProxyOfTheEnvironment) {
  // The "proxy" answers itself and reports the request line it got: an absolute URL of a host
  // that no resolver knows, which only a proxy can reach.
  std::promise<std::string> line;
  auto seen = line.get_future();
  FakeBackend proxy([&line](FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    // Keeps the request line only. A promise takes a single value, so the test counts on one
    // request reaching the proxy.
    line.set_value(request->substr(0, request->find("\r\n")));
    const std::string body = R"({"choices":[]})";
    c.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Gateway gw({"--upstream", "http://upstream.invalid:9/v1", "--no-capture"},
             {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  auto r = http_request(gw.port(), "POST", chat, request_body());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"choices":[]})");
  // Waiting with a limit before get() turns a request that never came into a failure instead of an
  // endless block.
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "POST http://upstream.invalid:9/v1/chat/completions HTTP/1.1");
}

TEST_F(GatewayChat, StreamCutByTheBackendEndsAbnormallyAndIsRecorded) {
  const auto before = records().size();
  auto r =
      http_request(port(), "POST", chat, request_body({{"chunks", 5}, {"cut_after", 2}}, true));
  // The head was relayed before the cut, so the status can no longer change; only the missing end
  // of the body tells the client of the failure.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);  // never a clean end
  EXPECT_NE(r.body.find("data: "), std::string::npos);
  json list = wait_for_records(port(), before + 1);
  ASSERT_EQ(list.size(), before + 1);
  EXPECT_EQ(list.back()["status"], 200);
  EXPECT_EQ(list.back()["metered"], json::parse(R"({"kind":"unreported","deltas":2})"));
}

TEST_F(GatewayChat, ClientLeavingMidStreamClosesTheBackendConnectionAndIsRecorded) {
  std::promise<bool> backend_saw_close;
  auto closed = backend_saw_close.get_future();
  FakeBackend backend([&backend_saw_close](FakeConnection& c) {
    if (!c.read_request()) return;
    c.send(stream_head + chunk("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"));
    // Blocks until the gateway closes its side, or yields false after 20 s. The test body waits 30
    // s, longer than this, so it gets the false value rather than a timeout.
    backend_saw_close.set_value(c.wait_closed(20s));  // the stream never ends by itself
  });
  Gateway gw({"--upstream", backend.url(), "--no-capture"});
  {
    HttpConnection c(gw.port());
    c.send_request("POST", chat, request_body({}, true));
    EXPECT_EQ(c.read_head().status, 200);
    // Reading one chunk before leaving ensures that the head and one delta went through, which is
    // what the record must show.
    EXPECT_TRUE(c.read_chunk().has_value());
    c.reset();  // the client leaves (an orderly close might be a half-close: see below)
  }
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  // This gateway is the test's own, so its records start from none and no earlier count is needed.
  json list = wait_for_records(gw.port(), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], 200);
  EXPECT_EQ(list[0]["streaming"], true);
  EXPECT_EQ(list[0]["metered"], json::parse(R"({"kind":"unreported","deltas":1})"));
}

TEST_F(GatewayChat, ClientLeavingBeforeTheAnswerLeavesNoRecord) {
  std::promise<void> backend_got_request;
  std::promise<bool> backend_saw_close;
  auto got = backend_got_request.get_future();
  auto closed = backend_saw_close.get_future();
  FakeBackend backend([&](FakeConnection& c) {
    if (!c.read_request()) return;
    // Signals that the request has arrived. Without this step the client might leave before the
    // gateway had contacted the backend, and a different case would be tested.
    backend_got_request.set_value();
    backend_saw_close.set_value(c.wait_closed(20s));  // never answers
  });
  Gateway gw({"--upstream", backend.url(), "--no-capture"});
  {
    HttpConnection c(gw.port());
    c.send_request("POST", chat, request_body());
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    c.reset();  // the client leaves while the gateway waits for the backend
  }
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get());  // the gateway gave up on the backend
  // Read only after the backend saw the close, when the gateway has already given up. Unlike a
  // client leaving mid-stream, no status was ever received that could be recorded.
  EXPECT_EQ(get_json(gw.port(), "/metrics/requests"), json::array());
}

TEST_F(GatewayChat, ErrorStatusOfAStreamingRequestPassesThroughInChunks) {
  const std::string body = request_body({{"status", 401}}, true);
  // Fetched straight from the mock, so it adds no record to the gateway and does not disturb the
  // count taken next.
  auto expected = direct(body);
  const auto before = records().size();
  auto r = http_request(port(), "POST", chat, body, {{"authorization", "Bearer nope"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, expected.body);
  // The request asked for a stream, so even an error answer gets the streaming headers and
  // framing.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
  json list = wait_for_records(port(), before + 1);
  EXPECT_EQ(list.back()["status"], 401);
  EXPECT_EQ(list.back()["metered"], json::parse(R"({"kind":"unreported","deltas":0})"));
}

TEST_F(GatewayChat, StreamFlagMustBeTheValueTrue) {
  json body = json::parse(request_body());
  // The string "true" is not the boolean, so the request counts as not streaming and gets a whole
  // answer.
  body["stream"] = "true";
  auto r = http_request(port(), "POST", chat, body.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.header("content-length").has_value());
  EXPECT_FALSE(r.header("cache-control").has_value());
  EXPECT_FALSE(r.header("x-accel-buffering").has_value());
}

TEST_F(GatewayChat, MissingContentTypeFromTheBackend) {
  // With no type from the backend, a whole answer gets a default type, while a streamed one below
  // is left without any.
  auto whole = http_request(port(), "POST", chat, request_body({{"content_type", nullptr}}));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  auto streamed =
      http_request(port(), "POST", chat, request_body({{"content_type", nullptr}}, true));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_FALSE(streamed.header("content-type").has_value());
  EXPECT_EQ(streamed.header("x-tarvo-backend"), "incumbent");
}

TEST_F(GatewayChat, OnlyTheCredentialIsForwardedAndTheBodyIsUnchanged) {
  // Spacing, key order and number spellings are chosen so that parsing and writing again would
  // change them: 1.50 would become 1.5, and "a" would move to the front.
  const std::string body =
      R"({ "z" : 1,"model":"m1",   "a":[1.50, 2e3], "messages":[], "mock": {"text":"x"} })";
  auto r = http_request(port(), "POST", chat, body,
                        {{"authorization", "Bearer secret"},
                         {"content-type", "text/plain"},
                         {"x-request-id", "r-1"},
                         {"x-tarvo-cluster", "eu"},
                         {"user-agent", "client/1.0"},
                         {"openai-organization", "org"}});
  EXPECT_EQ(r.status, 200);
  json seen = mock_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["target"], "/v1/chat/completions");
  EXPECT_EQ(seen[0]["body"], body);
  const json& headers = seen[0]["headers"];
  EXPECT_EQ(headers["authorization"], "Bearer secret");
  // The client sent text/plain, so this value is the gateway's own and not a forwarded one.
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["accept"], "*/*");
  // The client does not send "expect" here; it is on the list because HTTP client libraries can
  // add it by themselves.
  for (const char* absent :
       {"x-request-id", "x-tarvo-cluster", "user-agent", "openai-organization", "expect"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(headers.contains(absent));
  }
}

TEST_F(GatewayChat, NoCredentialIsAddedWhenTheClientSentNone) {
  http_request(port(), "POST", chat, request_body());
  json seen = mock_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(GatewayChat, LargeBodiesAreForwardedWhole) {
  json body = json::parse(request_body());
  // 1,945,600 bytes of padding, enough that the body crosses the sockets in many pieces.
  body["padding"] = std::string(1900 * 1024, 'p');
  auto r = http_request(port(), "POST", chat, body.dump());
  EXPECT_EQ(r.status, 200);
  json seen = mock_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], body.dump());
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
}

TEST_F(GatewayChat, NonJsonBodiesAre400) {
  // In order: empty, plain text, cut short, two values, a trailing comma, a byte that is not
  // UTF-8, a lone surrogate escape, and a number too large for a double.
  const char* cases[] = {"",
                         "not json",
                         "{\"model\":",
                         "{} {}",
                         "{\"model\":\"m\",}",
                         "{\"model\":\"\xff\"}",
                         "{\"model\":\"\\ud800\"}",
                         "{\"model\":\"m\",\"n\":1e400}"};
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    auto r = http_request(port(), "POST", chat, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("x-tarvo-backend").has_value());
    json error = json::parse(r.body);
    // Exactly one member outside and two inside, so an added field would fail the test as well.
    ASSERT_EQ(error.size(), 1u);
    ASSERT_EQ(error["error"].size(), 2u);
    EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    // rfind with position 0 tests for a prefix; the parser's own detail after it is left open.
    EXPECT_EQ(error["error"]["message"].get<std::string>().rfind(
                  "invalid request body: expected JSON: ", 0),
              0u);
    // Checked on the raw text because parsing loses member order: "message" must come before
    // "type".
    EXPECT_EQ(r.body.find(R"({"error":{"message":)"), 0u);
  }
  // None of the refused bodies may reach the backend; the list was emptied before this test.
  EXPECT_EQ(mock_->requests(), json::array());
}

TEST_F(GatewayChat, DeepNestingIsRefusedAsNotJsonWithoutHarm) {
  // Two million open brackets would exhaust the stack of a parser that recursed without a limit.
  // The /healthz call at the end shows that the process survived.
  const std::string deep(2 * 1024 * 1024, '[');
  auto r = http_request(port(), "POST", chat, deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"]["type"], "invalid_request_error");
  // Balanced and well-formed, so only the depth limit can refuse it: 129 levels fail where 128
  // pass.
  std::string closed_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(http_request(port(), "POST", chat, closed_deep).status, 400);
  // 128 levels is still JSON: forwarded (the mock answers it).
  std::string ok = std::string(128, '[') + std::string(128, ']');
  auto forwarded = http_request(port(), "POST", chat, ok);
  // The gateway's own 400 answers lack this header, so its presence proves forwarding whatever
  // status the mock chose.
  EXPECT_EQ(forwarded.header("x-tarvo-backend"), "incumbent");
  EXPECT_EQ(http_request(port(), "GET", "/healthz").body, "ok");
}

TEST_F(GatewayChat, NonObjectJsonIsForwardedWithModelUnknown) {
  const auto before = records().size();
  auto r = http_request(port(), "POST", chat, R"(["a",1])");
  EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
  json list = wait_for_records(port(), before + 1);
  // An array has no "model" member to read, so the record falls back to this word, and streaming
  // to false.
  EXPECT_EQ(list.back()["model"], "unknown");
  EXPECT_EQ(list.back()["streaming"], false);
  EXPECT_EQ(mock_->requests()[0]["body"], R"(["a",1])");
}

TEST(GatewayChatLog, RoutingCompletionAndStreamFailuresAreLoggedWithTheirFields) {
  MockUpstream mock;
  // A gateway of its own keeps other tests' lines out of the log. The filter lets info lines
  // through for the proxy target and only warnings elsewhere.
  Gateway gw({"--upstream", mock.url(), "--no-capture"},
             plain_log_env("warn,tarvo_gateway::proxy=info"));
  http_request(gw.port(), "POST", chat, request_body());  // whole, usage 10 + 1
  http_request(gw.port(), "POST", chat, request_body({{"usage", false}, {"chunks", 3}}, true));
  http_request(gw.port(), "POST", chat, request_body({{"chunks", 5}, {"cut_after", 2}}, true));
  wait_for_records(gw.port(), 3);
  // The log lines are read from the gateway's standard error as they come: wait for the last.
  ASSERT_TRUE(gw.process().wait_for_stderr("upstream stream error", 10s));
  struct Case {
    const char* name;
    const char* line;  // a regular expression for one whole log line after its timestamp
  };
  // Each pattern ends in a newline, so an extra field at the end of the line would break the
  // match. tokens=11 is 10 prompt plus 1 completion; an unreported answer logs 0 even though three
  // deltas were counted.
  const Case cases[] = {
      {"routing of a whole answer",
       R"( INFO tarvo_gateway::proxy: chat_completions backend="incumbent" model="m1" )"
       R"(streaming=false\n)"},
      {"routing of a stream",
       R"( INFO tarvo_gateway::proxy: chat_completions backend="incumbent" model="m1" )"
       R"(streaming=true\n)"},
      {"a reported answer",
       R"( INFO tarvo_gateway::proxy: request complete backend="incumbent" model="m1" )"
       R"(status=200 duration_ms=\d+ reported=true tokens=11\n)"},
      {"an unreported answer",
       R"( INFO tarvo_gateway::proxy: request complete backend="incumbent" model="m1" )"
       R"(status=200 duration_ms=\d+ reported=false tokens=0\n)"},
      {"a stream the backend cut",
       R"( WARN tarvo_gateway::proxy: upstream stream error error="[^"\n]+"\n)"},
  };
  const std::string log = gw.process().stderr_text();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Searches the whole log, so the order and number of matching lines are not checked; on
    // failure the full log is printed.
    EXPECT_TRUE(std::regex_search(log, std::regex(k.line))) << log;
  }
}

TEST(GatewayChatOverride, ModelOverrideReEncodesTheBodyCompactlyInKeyOrder) {
  MockUpstream mock;
  Gateway gw({"--upstream", mock.url() + "///", "--upstream-model", "model-b", "--no-capture"});
  const std::string body =
      R"({ "z": 1, "model": "model-a", "a": {"y": 2.50, "b": [1, 2]}, "a2": 3, "a2": 4 })";
  auto r = http_request(gw.port(), "POST", chat, body);
  EXPECT_EQ(r.status, 200);
  json seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/v1/chat/completions");  // trailing slashes removed
  EXPECT_EQ(seen[0]["body"], R"({"a":{"b":[1,2],"y":2.5},"a2":4,"model":"model-b","z":1})");
  // The record keeps the client's model.
  EXPECT_EQ(wait_for_records(gw.port(), 1)[0]["model"], "model-a");
}

TEST(GatewayChatUpstreamDown, ClosedPortGives502NamingTheBackend) {
  // Nothing listens on this port, so the connection attempt is refused.
  const std::uint16_t closed = free_port();
  Gateway gw({"--upstream", "http://127.0.0.1:" + std::to_string(closed) + "/v1", "--no-capture"});
  // Although a stream was requested, the failure comes before any answer has started, so the
  // client gets a plain JSON error with a proper status.
  auto r = http_request(gw.port(), "POST", chat, request_body({}, true));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.header("x-tarvo-backend").has_value());
  json error = json::parse(r.body);
  EXPECT_EQ(error["error"]["type"], "upstream_error");
  EXPECT_EQ(
      error["error"]["message"].get<std::string>().rfind("upstream incumbent unreachable: ", 0),
      0u);
  // A backend that never answered leaves no record.
  EXPECT_EQ(get_json(gw.port(), "/metrics/requests"), json::array());
}

TEST(GatewayChatUpstreamDown, BadBaseUrlsGive502) {
  // An unsupported scheme, text that is no URL, and a URL without a host. The gateway still starts
  // with each of them; the error appears per request.
  const char* urls[] = {"ftp://127.0.0.1:9/v1", "not a url", "http://"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    Gateway gw({"--upstream", url, "--no-capture"});
    auto r = http_request(gw.port(), "POST", chat, request_body());
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json::parse(r.body)["error"]["type"], "upstream_error");
  }
}

TEST(GatewayChatRedirect, CredentialDoesNotFollowARedirectToAnotherHost) {
  std::promise<std::string> seen_by_target;
  auto seen = seen_by_target.get_future();
  FakeBackend target([&seen_by_target](FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    seen_by_target.set_value(*request);
    c.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}");
  });
  // The target is started first because its port is needed here. It differs from the origin at
  // least in port, as both listen at the same time.
  const std::string location = "http://localhost:" + std::to_string(target.port()) + "/moved";
  FakeBackend origin([&location](FakeConnection& c) {
    if (!c.read_request()) return;
    c.send("HTTP/1.1 307 Temporary Redirect\r\nlocation: " + location +
           "\r\ncontent-length: 0\r\n\r\n");
  });
  Gateway gw({"--upstream", origin.url(), "--no-capture"});
  auto r = http_request(gw.port(), "POST", chat, request_body(), {{"authorization", "Bearer s"}});
  // The gateway follows the redirect itself, so the client sees the target's answer and not the
  // 307.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  std::string request = seen.get();
  EXPECT_EQ(request.rfind("POST /moved ", 0), 0u) << request;  // 307 keeps the method
  // Header names are case-insensitive, so the request is lowered before the search. The cast to
  // unsigned char matters because std::tolower is undefined for negative values.
  std::string lower = request;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("authorization"), std::string::npos) << request;
}

}  // namespace
}  // namespace tarvo::test
