// The gateway as a program: its banner and exit statuses, and what its HTTP server answers by
// itself (health, console, 404, 405, 413, unparseable requests, keep-alive), over real sockets.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

// Requests sent to a gateway with this upstream are ones it settles by itself: health checks, the
// console, refusals, or a chat body that is not JSON. The banner tests start their own processes,
// because the output depends on arguments and environment. The GatewayServer tests share one
// process, so what one of them leaves behind is visible to the next. The log-reader test needs a
// forwarded answer and therefore starts a mock upstream instead.
const std::string upstream = "http://127.0.0.1:9/v1";  // never called by these tests

TEST(GatewayBanner, WithoutCandidateShowsCaptureUpstreamAndListening) {
  Gateway gw({"--upstream", upstream, "--no-capture"});
  // The port is not chosen here, so it is read back from the running gateway and spliced into both
  // places where the banner repeats it.
  const std::string port = std::to_string(gw.port());
  // Compares all of stdout, so an added line, changed spacing or a missing blank line at the end
  // fails the test.
  EXPECT_EQ(gw.process().stdout_text(),
            "  capture   off (--no-capture)\n"
            "  upstream  " +
                upstream +
                "\n"
                "  listening http://127.0.0.1:" +
                port +
                "\n"
                "  point your base_url at http://127.0.0.1:" +
                port + "/v1 and nothing else changes.\n\n");
}

TEST(GatewayBanner, WithCandidateShowsTheShadowLabel) {
  Gateway gw({"--upstream", upstream, "--candidate", "http://127.0.0.1:10/v1", "--no-capture"});
  const std::string out = gw.process().stdout_text();
  // One search text spans the upstream, candidate and credential lines, which pins their order and
  // that nothing stands between them. It stops before the credential's description, which the next
  // test covers.
  EXPECT_NE(out.find("  upstream  " + upstream +
                     "\n"
                     "  candidate http://127.0.0.1:10/v1  [shadow — mirrored and scored, never "
                     "served]\n  candidate auth  "),
            std::string::npos)
      << out;
}

TEST(GatewayBanner, SaysWhatTheCandidateIsSentAsItsCredentialButNeverTheKey) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    // Keeps "no key" apart from a key that is the empty string; both cases expect the same banner
    // line.
    std::optional<std::string> key;
    std::string line;
  };
  const std::string secret = "sk-candidate-secret";
  const Case cases[] = {
      {"no key", {}, std::nullopt, "none (the client's authorization goes to the upstream only)"},
      {"empty key", {}, "", "none (the client's authorization goes to the upstream only)"},
      {"own key",
       {},
       secret,
       "bearer key from TARVO_CANDIDATE_API_KEY (the client's authorization is not sent)"},
      {"client's header",
       {"--candidate-auth", "client"},
       secret,
       "the client's authorization header (--candidate-auth client)"},
  };
  // Each case needs a new process, since the banner is printed once for the arguments and
  // environment it started with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--upstream", upstream, "--candidate", "http://127.0.0.1:10/v1",
                                  "--no-capture"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Gateway gw(args, {{"TARVO_CANDIDATE_API_KEY", c.key}});
    const std::string out = gw.process().stdout_text();
    // The text runs from the end of the candidate line to the start of the listening line, so the
    // description must match to its last character and nothing may follow it.
    EXPECT_NE(out.find("never served]\n  candidate auth  " + c.line + "\n  listening http://"),
              std::string::npos)
        << out;
    // Both output streams are searched, because a key could leak through a log line as well as
    // through the banner. The check bites in the last two cases, the ones that pass the secret.
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(gw.process().stderr_text().find(secret), std::string::npos);
  }
  // Without a candidate there is no such line.
  Gateway plain({"--upstream", upstream, "--no-capture"}, {{"TARVO_CANDIDATE_API_KEY", secret}});
  // The key is set on purpose: the key alone, with no --candidate, must not bring the line out.
  EXPECT_EQ(plain.process().stdout_text().find("candidate auth"), std::string::npos);
}

TEST(GatewayBanner, ACandidateKeyThatCannotBeAHeaderValueIsRefusedAtStart) {
  // Started as a bare ChildProcess because it is expected to exit rather than serve. The CR LF in
  // the key would end the header line early and turn the rest of the value into a second header.
  ChildProcess gw(TARVO_GATEWAY_BIN,
                  {"--upstream", upstream, "--candidate", "http://127.0.0.1:10/v1", "--no-capture",
                   "--port", "0"},
                  {{"TARVO_CANDIDATE_API_KEY", "abc\r\nx-injected: 1"}});
  auto status = gw.wait_exit(20s);
  // wait_exit gives an empty optional when the process is still running after the timeout. ASSERT
  // leaves the test then, so the dereference below is not reached.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  // The message names the variable and says nothing of its value. Comparing the whole stream also
  // rules out any other line beside it.
  EXPECT_EQ(gw.stderr_text(),
            "error: TARVO_CANDIDATE_API_KEY holds a character that cannot be sent in a header\n");
  EXPECT_EQ(gw.stderr_text().find("x-injected"), std::string::npos);
}

TEST(GatewayBanner, BusyPortPrintsTheWholeBannerThenFailsWithStatus2) {
  // Must stay alive to the end of the test: it holds the port that the second process is told to
  // use.
  Gateway first({"--upstream", upstream, "--no-capture"});
  const std::string port = std::to_string(first.port());
  ChildProcess second(TARVO_GATEWAY_BIN, {"--upstream", upstream, "--no-capture", "--port", port});
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  // The port is the part of the banner that varies between runs, and both processes have the same
  // one, so the texts must be equal. It also shows that the banner comes out before the bind is
  // known to have failed.
  EXPECT_EQ(second.stdout_text(), first.process().stdout_text());
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason after
  // the last colon is left open.
  EXPECT_EQ(second.stderr_text().rfind("error: cannot bind 127.0.0.1:" + port + ": ", 0), 0u)
      << second.stderr_text();
  // The first gateway is unaffected.
  EXPECT_EQ(http_request(first.port(), "GET", "/healthz").status, 200);
}

TEST(GatewayBanner, RefusedCommandLineExitsWith2BeforeServing) {
  // "8o" ends in a letter. A parser that stops at the first non-digit would read it as port 8, so
  // the test requires the whole argument to be numeric.
  ChildProcess gw(TARVO_GATEWAY_BIN, {"--port", "8o"});
  auto status = gw.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  // Empty stdout separates this from the busy port: a bad argument is refused before the banner, a
  // failed bind after it.
  EXPECT_EQ(gw.stdout_text(), "");
  EXPECT_EQ(gw.stderr_text().rfind("error: --port must be a number\n\n", 0), 0u);
}

TEST(GatewayRobustness, KeepsServingWhenItsLogReaderIsGone) {
  // Every request logs at INFO into a pipe nobody reads: each write fails, none may kill it.
  MockUpstream mock;
  // A bare ChildProcess does not report a port to the test, so one is picked beforehand and then
  // polled until it accepts.
  const std::uint16_t port = free_port();
  ChildProcess gw(TARVO_GATEWAY_BIN,
                  {"--upstream", mock.url(), "--no-capture", "--port", std::to_string(port)},
                  plain_log_env("info"), {}, /*stderr_reader_gone=*/true);
  ASSERT_TRUE(wait_until_accepting(port, 20s));
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Several
  // requests show that the gateway outlives a failed write and goes on to the next one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(http_request(port, "POST", "/v1/chat/completions", R"({"model":"m"})").status, 200);
  }
  EXPECT_EQ(http_request(port, "GET", "/healthz").body, "ok");
  // A zero wait only asks whether the process has exited; an empty result means it is still
  // running.
  EXPECT_FALSE(gw.wait_exit(0ms).has_value());
}

// Runs one gateway for the whole suite instead of one per test. Tests may run in any order, so
// each should leave the gateway answering and without request records, which the oversized-body
// test checks for.
class GatewayServer : public ::testing::Test {
 protected:
  // gtest calls this once, before the first test of the suite and without a fixture object, so the
  // pointer has to be static.
  static void SetUpTestSuite() { gateway_ = new Gateway({"--upstream", upstream, "--no-capture"}); }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
  static std::uint16_t port() { return gateway_->port(); }
  static Gateway* gateway_;
};
Gateway* GatewayServer::gateway_ = nullptr;

TEST_F(GatewayServer, HealthzAnswersOk) {
  auto r = http_request(port(), "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  // header() returns an optional, so a missing header compares unequal and fails here rather than
  // passing unnoticed.
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "ok");
}

TEST_F(GatewayServer, ConsolePageIsServedAsHtml) {
  auto r = http_request(port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<html"), std::string::npos);
  EXPECT_FALSE(r.header("cache-control").has_value());
}

// A path that matches no route gives 404, a known path with the wrong method gives 405. So
// "/healthz/" is 404 for one extra character, POST to "/healthz" is 405, and "/healthz?x=1" is 200
// because the query is cut off before matching.
TEST_F(GatewayServer, RoutesMatchExactPathAndMethod) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"chat completions by GET", "GET", "/v1/chat/completions", 405},
      {"healthz by POST", "POST", "/healthz", 405},
      {"healthz by PUT", "PUT", "/healthz", 405},
      {"unknown path", "GET", "/v1/models", 404},
      {"trailing slash", "GET", "/healthz/", 404},
      {"prefix of a route", "GET", "/health", 404},
      {"case differs", "GET", "/HEALTHZ", 404},
      {"query string is not part of the path", "GET", "/healthz?x=1", 200},
      {"records listing", "GET", "/metrics/requests", 200},
  };
  // Reuse also tests framing: if an empty 404 or 405 were not delimited properly, the next answer
  // on this connection would be misread.
  HttpConnection c(port());  // one keep-alive connection for all of them
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 404 || k.status == 405) EXPECT_EQ(r.body, "");
    if (k.status == 405) EXPECT_TRUE(r.header("allow").has_value());
  }
}

TEST_F(GatewayServer, OversizedBodyGets413AndTheHandlerDoesNotRun) {
  const std::string big(3 * 1024 * 1024, 'x');
  auto r = http_request(port(), "POST", "/v1/chat/completions", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  // The empty listing is the evidence that the handler left no record. It holds on the shared
  // process as long as no test that ran earlier left one.
  EXPECT_EQ(get_json(port(), "/metrics/requests"), nlohmann::json::array());
}

TEST_F(GatewayServer, BodyLimitIsExactly2MiB) {
  // At the limit the body is read and handed on (not JSON: the handler's 400); one byte more
  // is the server's 413.
  const std::size_t limit = 2 * 1024 * 1024;
  // 2,097,152 spaces pass the limit and then fail as JSON; 2,097,153 are stopped first. The two
  // statuses tell which layer answered.
  EXPECT_EQ(http_request(port(), "POST", "/v1/chat/completions", std::string(limit, ' ')).status,
            400);
  EXPECT_EQ(
      http_request(port(), "POST", "/v1/chat/completions", std::string(limit + 1, ' ')).status,
      413);
}

TEST_F(GatewayServer, GetRoutesAnswerWhateverBodyTheyCarry) {
  // The body limit belongs to the POST routes; a GET route never reads a body, so its size does
  // not matter. The connection closes after the answer, with the unread body still on it.
  struct Case {
    const char* name;
    const char* target;
    std::size_t body_size;
    // The records listing uses null because its content depends on what the shared gateway has
    // handled.
    const char* body;  // expected answer body; null: not compared
  };
  const std::size_t over_limit = 3 * 1024 * 1024;
  const Case cases[] = {
      {"health check with a small body", "/healthz", 10, "ok"},
      {"health check with a body over 2 MiB", "/healthz", over_limit, "ok"},
      {"records listing with a body over 2 MiB", "/metrics/requests", over_limit, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new connection per case, since the server closes each one after its answer.
    HttpConnection c(port());
    auto r = c.request("GET", k.target, std::string(k.body_size, 'x'));
    EXPECT_EQ(r.status, 200);
    if (k.body != nullptr) {
      EXPECT_EQ(r.body, k.body);
    }
    EXPECT_TRUE(c.closed_by_server(5s));
  }
  EXPECT_EQ(http_request(port(), "GET", "/healthz").body, "ok");
}

TEST_F(GatewayServer, OversizedChunkedBodyGets413) {
  HttpConnection c(port());
  // A chunked request declares no total, so the server can find the excess only by counting as it
  // reads.
  c.send_raw("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n");
  const std::string chunk(1024 * 1024, 'a');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 1,048,576 bytes become "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  bool refused_early = false;
  // Two chunks make exactly 2 MiB, which is still allowed; the third passes the limit. The closing
  // zero-size chunk is never sent, so the refusal has to come before the body ends.
  for (int i = 0; i < 3 && !refused_early; ++i) {
    try {
      c.send_raw(std::string(size_line) + chunk + "\r\n");
    } catch (const std::runtime_error&) {
      refused_early = true;  // the server stopped reading once the limit was passed
    }
  }
  // The 413 must be readable even when sending failed partway.
  auto r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(GatewayServer, ExpectContinueGetsTheFinalAnswerWithoutTheBody) {
  HttpConnection c(port());
  // Sends the head alone, declaring 3 MiB. The first response read must already be the 413, not an
  // interim 100 that invites the body.
  c.send_raw(
      "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: 3145728\r\n"
      "expect: 100-continue\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(c.closed_by_server(5s));
}

TEST_F(GatewayServer, UnparseableRequestIsAnsweredWithAnErrorAndClosed) {
  // Each entry breaks a different part: the request line, the protocol version, a header without a
  // colon, and a length that is not a number.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /healthz HTTP/9.9\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nbad header line\r\n\r\n",
      "POST /v1/chat/completions HTTP/1.1\r\ncontent-length: nope\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    HttpConnection c(port());
    c.send_raw(raw);
    auto r = c.read_response();
    // Any 4xx status will do; the exact code is left open.
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
    EXPECT_TRUE(c.closed_by_server(5s));
  }
}

// Each head is followed by bytes that would be a request of their own if the server misread
// where the first one ends; the server refuses the head and never answers those bytes.
TEST_F(GatewayServer, AmbiguousFramingOrHostIsRefusedAndNothingAfterItIsServed) {
  // A complete, valid request that would earn a 200 if it were ever parsed, so a misread boundary
  // shows up as a second answer.
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const std::string post = "POST /v1/chat/completions HTTP/1.1\r\n";
  // Each head can be read in more than one way, or leaves the host missing or doubtful. With two
  // lengths, 0 makes the next request start right after the head, while 5 swallows "GET /" as a
  // body. Refusing avoids choosing between them.
  const Case cases[] = {
      {"identity", post + "host: x\r\ntransfer-encoding: identity\r\n\r\n"},
      {"gzip", post + "host: x\r\ntransfer-encoding: gzip\r\n\r\n"},
      {"chunked then gzip", post + "host: x\r\ntransfer-encoding: chunked, gzip\r\n\r\n"},
      {"xchunked", post + "host: x\r\ntransfer-encoding: xchunked\r\n\r\n"},
      {"chunked twice", post + "host: x\r\ntransfer-encoding: chunked, chunked\r\n\r\n"},
      {"empty coding", post + "host: x\r\ntransfer-encoding: \r\n\r\n"},
      {"gzip with a length",
       post + "host: x\r\ntransfer-encoding: gzip\r\ncontent-length: 0\r\n\r\n"},
      {"gzip on a GET", "GET /healthz HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\n"},
      {"gzip over HTTP/1.0",
       "POST /v1/chat/completions HTTP/1.0\r\ntransfer-encoding: gzip\r\n\r\n"},
      {"chunked and a length",
       post + "host: x\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n"},
      {"two lengths", post + "host: x\r\ncontent-length: 0\r\ncontent-length: 5\r\n\r\n"},
      {"no host", "GET /healthz HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET /healthz HTTP/1.1\r\nhost: x\r\nhost: y\r\n\r\n"},
      {"two hosts over HTTP/1.0", "GET /healthz HTTP/1.0\r\nhost: x\r\nhost: y\r\n\r\n"},
      {"bare LF", "GET /healthz HTTP/1.1\nhost: x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port());
    // Head and extra bytes go out in one call, so the extra bytes can already be waiting when the
    // head is refused.
    conn.send_raw(c.head + smuggled);
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(conn.closed_by_server(5s));  // no second answer came first
  }
  EXPECT_EQ(http_request(port(), "GET", "/healthz").body, "ok");
}

// The counterpart of the "no host" case above: the same omission is a 400 under HTTP/1.1.
TEST_F(GatewayServer, Http10RequestWithoutHostIsServed) {
  HttpConnection c(port());
  c.send_raw("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "ok");
}

TEST_F(GatewayServer, RawNonAsciiHeaderBytesAreAccepted) {
  HttpConnection c(port());
  // The first two escaped bytes are valid UTF-8, while 0xff and 0xfe never occur in it. A server
  // that insisted on decoding header values as text would fail on this one.
  auto r = c.request("GET", "/healthz", "", {{"x-note", "caf\xc3\xa9 \xff\xfe"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(GatewayServer, KeepAliveServesPipelinedRequestsInOrder) {
  HttpConnection c(port());
  // All three are sent before any answer is read. The 404 in the middle makes a swapped order
  // visible and shows that an error status does not end the connection.
  c.send_raw(
      "GET /healthz HTTP/1.1\r\nhost: x\r\n\r\nGET /nope HTTP/1.1\r\nhost: x\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
  EXPECT_EQ(c.read_response().status, 404);
  auto last = c.read_response();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, "ok");
}

TEST_F(GatewayServer, ConnectionCloseIsHonoured) {
  HttpConnection c(port());
  // HTTP/1.1 connections persist by default, so the close has to come from this header.
  auto r = c.request("GET", "/healthz", "", {{"connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(c.closed_by_server(5s));
}

TEST_F(GatewayServer, Http10ClientGetsAnAnswerAndAClose) {
  HttpConnection c(port());
  c.send_raw("GET /healthz HTTP/1.0\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // No connection header was sent; HTTP/1.0 closes by default.
  EXPECT_TRUE(c.closed_by_server(5s));
}

TEST_F(GatewayServer, ClientsThatLeaveDoNotDisturbTheServer) {
  // Even rounds leave after part of a request line, odd rounds without a byte, so the server meets
  // both kinds of early end.
  for (int i = 0; i < 20; ++i) {
    HttpConnection c(port());
    c.send_raw(i % 2 == 0 ? "GET /heal" : "");  // half a request, or nothing, then gone
  }
  HttpConnection c(port());
  // Declares 100 body bytes and sends one, so the server is still waiting for 99 when the client
  // goes.
  c.send_raw("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n{");
  c.close();  // leaves in the middle of a body
  EXPECT_EQ(http_request(port(), "GET", "/healthz").body, "ok");
}

}  // namespace
}  // namespace tarvo::test
