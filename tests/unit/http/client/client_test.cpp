// The outbound client against scripted backends on real sockets: what it sends, pooling,
// limits, redirects, a body received in order through pauses, and stopping a transfer. Each
// behaviour is checked on both paths a plain http URL can take: the client's own code and curl.

#include "http/client/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <thread>

#include "http/client/deadlines.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::FakeBackend;
using test::FakeConnection;

// Runs one task on a fresh event loop and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // io.run() returns once the loop has no work left, so the result is read after the task has
  // ended and its handler has stored either an error or a value.
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  io.run();
  // An exception thrown inside the task would otherwise be lost in the handler. Past this line the
  // optional holds a value, which the dereference below needs.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs one task on an event loop of its own thread, kept running until `signal` is ready (at
// most 20 s): what the test waits for must happen while the client is still alive.
template <class T, class S>
T run_until(asio::awaitable<T> task, std::future<S>& signal) {
  asio::io_context io;
  T result{};
  // The exception is ignored here: a task that throws yields a default T, which differs from the
  // values the callers expect ("first piece" and 1), so their checks still fail.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { result = value; });
  std::thread loop([&io] {
    // The guard keeps the loop running after the task has finished, so that work the client still
    // has to do, such as closing a connection, gets its turn.
    auto guard = asio::make_work_guard(io);
    io.run_for(20s);
  });
  // A timeout is not reported from here. The callers check afterwards, with a wait of 0 s, that
  // the future is ready.
  signal.wait_for(20s);
  // The guard would hold the loop until its 20 s are over, so it is stopped by hand. The join must
  // come before `result` is read, because the loop's thread writes it.
  io.stop();
  loop.join();
  return result;
}

// The path under test; set by the fixture before each test.
HttpClient::PlainHttp plain_http = HttpClient::PlainHttp::own;

// Every call makes a new client from the current `plain_http`. exchange() drops its client as soon
// as start() has finished, so PoolsConnections also shows that connections outlast the object that
// opened them.
HttpClient client() {
  return HttpClient::create(plain_http).value();
}

class HttpClientPaths : public testing::TestWithParam<HttpClient::PlainHttp> {
 protected:
  void SetUp() override { plain_http = GetParam(); }
  // The tests without a parameter read the same global and expect the client's own code, so a run
  // over curl must not leave its choice behind.
  void TearDown() override { plain_http = HttpClient::PlainHttp::own; }
};

INSTANTIATE_TEST_SUITE_P(Both, HttpClientPaths,
                         testing::Values(HttpClient::PlainHttp::own,
                                         HttpClient::PlainHttp::via_curl),
                         [](const auto& path) {
                           // The name becomes the suffix of the test's name, so a failure tells
                           // which path it happened on.
                           return path.param == HttpClient::PlainHttp::own ? "own" : "curl";
                         });

OutboundRequest get(const std::string& url) {
  OutboundRequest r;
  r.url = url;
  return r;
}

// `extra` is pasted in front of the content-length line, so it must consist of whole header lines,
// each with its own "\r\n". Without that, the next header would run into it.
std::string http_ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n" + extra +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers every request on a connection with `body`.
FakeBackend::Script answer_all(std::string body) {
  // The body is captured by value because the script runs after this function has returned. The
  // loop serves one request after another on the same connection, which is what lets the pooling
  // test count a single accept.
  return [body](FakeConnection& c) {
    while (c.read_request()) c.send(http_ok(body));
  };
}

struct Exchange {
  // Stays 0 when start() fails. A status together with an error means that the head arrived and
  // the body then failed; several tests tell the two apart this way.
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::optional<ClientError> error;
};

// The request is taken by value, so the coroutine owns it while it is suspended. The default cap
// is 1 GiB, far above any body used here; ReadAllStopsAtItsCap passes its own.
asio::awaitable<Exchange> exchange(OutboundRequest request, std::size_t cap = 1 << 30) {
  Exchange out;
  auto response = co_await client().start(std::move(request));
  if (!response.ok()) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status;
  out.headers = response->headers;
  auto body = co_await response->body.read_all(cap);
  if (body.ok()) {
    out.body = std::move(*body);
  } else {
    // The status and headers set above are kept, but no part of the body is: `out.body` stays
    // empty after a failed read.
    out.error = body.error();
  }
  co_return out;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(HttpClientPaths, SendsItsDefaultsAndTheGivenHeadersOnly) {
  std::promise<std::string> seen;
  auto request_seen = seen.get_future();
  FakeBackend backend([&seen](FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    // A promise can be set once, so the script handles a single request and returns. It is set
    // before the answer goes out, so after a successful exchange the get() below finds it ready.
    seen.set_value(*request);
    c.send(http_ok("hello", "X-Custom: a b \r\n"));
  });
  OutboundRequest request;
  request.method = "POST";
  request.url = backend.url("/v1/chat/completions");
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer t"}};
  request.body = std::string(2 * 1024 * 1024, 'b');  // large enough that curl would ask to expect
  Exchange ex = run(exchange(request));
  ASSERT_FALSE(ex.error) << ex.error->message;
  EXPECT_EQ(ex.status, 200u);
  EXPECT_EQ(ex.body, "hello");
  EXPECT_EQ(header_value(ex.headers, "x-custom"), "a b");  // names lower case, value trimmed
  std::string sent = request_seen.get();
  // The + 4 keeps the blank line in `head`, so that a search for "\r\nname: value\r\n" also
  // matches the last header. Lower-casing covers the values too, which is why "Bearer t" is looked
  // for as "bearer t".
  std::string head = lower(sent.substr(0, sent.find("\r\n\r\n") + 4));
  EXPECT_EQ(head.rfind("post /v1/chat/completions http/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\naccept: */*\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nauthorization: bearer t\r\n"), std::string::npos);
  EXPECT_EQ(head.find("user-agent"), std::string::npos);
  // The whole head is searched, so this would catch the word in any header; the path and the
  // headers given above do not contain it.
  EXPECT_EQ(head.find("expect"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), request.body);
}

TEST_P(HttpClientPaths, PoolsConnections) {
  FakeBackend backend(answer_all("x"));
  // The five exchanges share one task because run() makes a new event loop for each call. Calling
  // run() five times would not show reuse within a loop.
  auto task = [&]() -> asio::awaitable<int> {
    for (int i = 0; i < 5; ++i) {
      auto ex = co_await exchange(get(backend.url("/a")));
      if (ex.error || ex.body != "x") co_return -1;
    }
    co_return 0;
  };
  EXPECT_EQ(run(task()), 0);
  EXPECT_EQ(backend.accepted(), 1);
}

TEST_P(HttpClientPaths, RefusesUrlsItCannotOrMustNotFetch) {
  // No backend is started, since these must fail on the URL itself: text that does not parse, a
  // scheme without a host, and schemes other than http and https.
  const char* urls[] = {"not a url", "http://", "ftp://127.0.0.1:9/file", "file:///etc/hostname",
                        "gopher://127.0.0.1:9/"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    Exchange ex = run(exchange(get(url)));
    ASSERT_TRUE(ex.error.has_value());
    EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);
    EXPECT_FALSE(ex.error->message.empty());
  }
}

TEST_P(HttpClientPaths, ConnectionRefusedIsAnError) {
  // The port is taken from a backend that is gone by the end of the block, so the number was
  // usable a moment ago and nothing listens on it when the client connects.
  std::uint16_t port;
  {
    FakeBackend closed([](FakeConnection&) {});
    port = closed.port();
  }
  Exchange ex = run(exchange(get("http://127.0.0.1:" + std::to_string(port) + "/")));
  ASSERT_TRUE(ex.error.has_value());
  EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);
}

TEST(HttpClient, HttpsIsVerifiedAgainstTheBuiltInRoots) {
  // A server with a self-signed certificate answers any GET with a page when it is reached:
  // the client must refuse it, since no trusted root vouches for it.
  EXPECT_TRUE(HttpClient::load_trusted_roots().ok());  // the roots themselves parse
  tarvo::test::TempDir dir;
  tarvo::test::ChildProcess keygen(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  // The server below needs both files, so the test stops here with openssl's own message if they
  // could not be made.
  ASSERT_EQ(keygen.wait_exit(60s), 0) << keygen.stderr_text();
  const std::uint16_t port = tarvo::test::free_port();
  tarvo::test::ChildProcess server(
      "/usr/bin/openssl",
      {"s_server", "-accept", std::to_string(port), "-cert", (dir / "cert.pem").string(), "-key",
       (dir / "key.pem").string(), "-www", "-quiet"});
  // Without this wait the client could meet a closed port, and that failure would say nothing
  // about certificates.
  ASSERT_TRUE(tarvo::test::wait_until_accepting(port, 20s));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  Exchange ex = run(exchange(get(url)));
  ASSERT_TRUE(ex.error.has_value());
  EXPECT_EQ(ex.status, 0u);
  // The message is checked because a refused connection would also give an error with status 0.
  // The word shows that the TLS handshake was reached and the certificate turned down.
  EXPECT_NE(ex.error->message.find("certificate"), std::string::npos) << ex.error->message;
  // The same when a plain http backend redirects there: the https hop is verified too.
  FakeBackend redirecting([&url](FakeConnection& c) {
    while (c.read_request()) {
      c.send("HTTP/1.1 302 Found\r\nlocation: " + url + "\r\ncontent-length: 0\r\n\r\n");
    }
  });
  Exchange hop = run(exchange(get(redirecting.url("/"))));
  ASSERT_TRUE(hop.error.has_value());
  EXPECT_NE(hop.error->message.find("certificate"), std::string::npos) << hop.error->message;
}

TEST_P(HttpClientPaths, TimeLimitCoversTheWholeExchange) {
  struct Case {
    const char* name;
    FakeBackend::Script script;
    // Whether the exchange should end with a status: the limit can run out before the head or
    // while the body is being read.
    bool head_arrives;
  };
  Case cases[] = {
      {"no answer at all",
       [](FakeConnection& c) {
         c.read_request();
         c.wait_closed(10s);
       },
       false},
      {"a head, then nothing",
       [](FakeConnection& c) {
         c.read_request();
         // Ten bytes are promised and three are sent, so the body stays incomplete and the client
         // has to keep waiting.
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
         c.wait_closed(10s);
       },
       true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeBackend backend(k.script);
    OutboundRequest request = get(backend.url("/metrics"));
    request.time_limit = 200ms;
    Exchange ex = run(exchange(request));
    ASSERT_TRUE(ex.error.has_value());
    // The request's own limit has its own error kind. The process-wide idle limit, tested further
    // down, is reported as `failed` instead.
    EXPECT_EQ(ex.error->kind, ClientError::Kind::timed_out);
    EXPECT_EQ(ex.status != 0, k.head_arrives);
  }
}

// Sets the process's outbound deadlines for one test, restoring none at its end.
struct DeadlinesFor {
  explicit DeadlinesFor(Deadlines d) { set_deadlines(d); }
  ~DeadlinesFor() { set_deadlines({}); }
  // A copy's destructor would clear the limits while the test still relies on them, so copying is
  // ruled out.
  DeadlinesFor(const DeadlinesFor&) = delete;
  DeadlinesFor& operator=(const DeadlinesFor&) = delete;
};

// Cuts a connection with a reset (RST), keeping its descriptor for the fake backend to close.
void reset_connection(FakeConnection& c) {
  // On Linux, connecting a TCP socket to an AF_UNSPEC address dissolves its connection, and an
  // established one is ended by RST instead of an orderly FIN. The descriptor stays open, so the
  // backend does not later close a number that may belong to something else.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(c.fd(), &unspecified, sizeof unspecified);
}

TEST_P(HttpClientPaths, BackendFaultsEndWithinTheIdleLimitAndADripIsNotCut) {
  struct Case {
    const char* name;
    FakeBackend::Script script;
    bool head_arrives;
    std::string body;            // the whole body (none is kept after an error)
    const char* error_contains;  // nullptr: no error
  };
  // Chunked framing gives no total length, so after this head the client cannot know how much is
  // still to come.
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
  Case cases[] = {
      {"never answers",
       [](FakeConnection& c) {
         c.read_request();
         c.wait_closed(20s);
       },
       false, "", "timed out"},
      {"head, then stalls",
       [&](FakeConnection& c) {
         c.read_request();
         c.send(stream_head);
         c.wait_closed(20s);
       },
       true, "", "timed out"},
      {"stalls in the middle of a chunk",
       [&](FakeConnection& c) {
         c.read_request();
         // The chunk size is hexadecimal: "10" announces 16 bytes and four follow, so the client
         // is left waiting for the other 12.
         c.send(stream_head + "10\r\nabcd");
         c.wait_closed(20s);
       },
       true, "", "timed out"},
      {"drips one byte a second, under the limit",
       [](FakeConnection& c) {
         c.read_request();
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n");
         // Four bytes one second apart take about 4 s, twice the idle limit of 2 s, but no gap
         // reaches the limit. The case passes only if arriving data starts the wait afresh.
         for (char b : std::string("drip")) {
           std::this_thread::sleep_for(1s);  // the fault under test: a slow, steady backend
           if (!c.send(std::string(1, b))) return;
         }
         c.wait_closed(20s);
       },
       true, "drip", nullptr},
      {"reset in the middle of the stream",
       [&](FakeConnection& c) {
         c.read_request();
         c.send(stream_head + "4\r\nabcd\r\n");
         // Gives the head and the first chunk time to reach the client, so that the reset strikes
         // a body already being read and the status is known.
         std::this_thread::sleep_for(100ms);
         reset_connection(c);
       },
       true, "", ""},
  };
  // The connect limit is left unset and the idle limit is 2 s. The object lives until the end of
  // the test, so the limits hold for every case.
  DeadlinesFor limits({std::nullopt, 2s});
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeBackend backend(k.script);
    OutboundRequest request = get(backend.url("/v1"));
    const auto started = std::chrono::steady_clock::now();
    Exchange ex = run(exchange(request));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ex.status != 0, k.head_arrives);
    EXPECT_EQ(ex.body, k.body);
    if (k.error_contains == nullptr) {
      EXPECT_FALSE(ex.error.has_value()) << ex.error->message;
    } else {
      ASSERT_TRUE(ex.error.has_value());
      EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);  // not the overall time limit
      // For the reset case the text sought is empty, which find() reports at position 0: any
      // message will do, since the wording of a reset is not fixed here.
      EXPECT_NE(ex.error->message.find(k.error_contains), std::string::npos) << ex.error->message;
    }
    // Ends within the limit and a quarter more (plus slack), never before the limit of quiet.
    EXPECT_LT(took, 2s + 500ms + 3s);
    // A reset ends the exchange early, so the lower bound is asked of the stalled cases alone. The
    // upper bound of 5.5 s above leaves room for the 4 s of the drip.
    if (k.error_contains != nullptr && std::string(k.error_contains) == "timed out") {
      EXPECT_GE(took, 2s);
    }
  }
}

// How long an exchange took and how it ended; the limits in force when it starts are `limits`,
// set after `after` (so an exchange started earlier on the same loop keeps its own).
asio::awaitable<std::pair<Exchange, std::chrono::steady_clock::duration>> timed_exchange(
    OutboundRequest request, Deadlines limits, std::chrono::milliseconds after) {
  // The executor is that of the running coroutine, so the pause and the exchange stay on the loop
  // they share with the other exchange.
  asio::steady_timer pause(co_await asio::this_coro::executor, after);
  co_await pause.async_wait(asio::use_awaitable);
  set_deadlines(limits);
  // The clock starts after the pause, so the time returned is that of the exchange alone and can
  // be compared with its limit directly.
  const auto started = std::chrono::steady_clock::now();
  Exchange ex = co_await exchange(std::move(request));
  co_return std::pair{std::move(ex), std::chrono::steady_clock::now() - started};
}

// One event loop watches all its exchanges with one timer. An exchange with a shorter idle
// limit, started while a longer one is watched, ends at its own limit; the longer one still
// ends no earlier than its own.
TEST(HttpClientOwnPath, ExchangesWithDifferentIdleLimitsOnOneLoopEachEndAtTheirOwn) {
  auto silent = [](FakeConnection& c) {
    c.read_request();
    c.wait_closed(20s);
  };
  FakeBackend long_wait(silent);
  FakeBackend short_wait(silent);
  // Here for its destructor: timed_exchange() sets the deadlines itself, and the last ones, an
  // idle limit of 200 ms, would otherwise stay in force for later tests.
  DeadlinesFor reset({});
  // The && runs both on one loop and finishes when both are done. The long exchange starts at once
  // with 4 s; the short one starts 200 ms later with 200 ms, so it is due at about 0.4 s, long
  // before the first.
  auto [longer, shorter] =
      run(timed_exchange(get(long_wait.url("/v1")), {std::nullopt, 4s}, 0ms) &&
          timed_exchange(get(short_wait.url("/v1")), {std::nullopt, 200ms}, 200ms));
  for (const auto* ex : {&longer.first, &shorter.first}) {
    ASSERT_TRUE(ex->error.has_value());
    EXPECT_NE(ex->error->message.find("timed out"), std::string::npos) << ex->error->message;
  }
  EXPECT_GE(shorter.second, 200ms);
  EXPECT_LT(shorter.second, 1s);  // on the longer limit's one-second ticks: 1.8 s
  EXPECT_GE(longer.second, 4s);
  // The limit, a quarter of it for the timer's grain, and 3 s of slack for a busy machine: 8 s in
  // all.
  EXPECT_LT(longer.second, 4s + 1s + 3s);
}

// The own path; curl's connect limit is checked through the gateway (backend_deadline_test).
TEST(HttpClientOwnPath, ABlackHoledAddressEndsAtTheConnectLimit) {
  // A listener whose accept queue is full and never drained: the kernel drops further SYNs,
  // so a connect hangs as it would towards an address that swallows packets.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one at bind(); getsockname() below writes it
  // back into `address` for the fillers and the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  // Even with a backlog of 0, Linux lets a connection into the queue, so it takes the fillers
  // below to make it full.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a filler that finds the queue full would hang in connect() just as the
    // client is meant to. The descriptors stay open until the end of the test so that the queue
    // stays full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // the fillers' handshakes settle (nothing to await)
  OutboundRequest request =
      get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1");
  // The connect limit is 1 s and the idle limit 30 s. An end within 4 s can therefore not come
  // from the idle limit.
  DeadlinesFor limits({1s, 30s});
  const auto started = std::chrono::steady_clock::now();
  Exchange ex = run(exchange(request));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ex.error.has_value());
  EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);
  EXPECT_NE(lower(ex.error->message).find("timed out"), std::string::npos) << ex.error->message;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + 3s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_P(HttpClientPaths, ReadAllStopsAtItsCap) {
  FakeBackend backend(answer_all(std::string(100000, 'z')));
  // The body is 100 times the cap. The second exchange below sets the cap to exactly the body's
  // 100000 bytes, which must pass: the cap itself is still allowed.
  Exchange ex = run(exchange(get(backend.url("/")), 1000));
  ASSERT_TRUE(ex.error.has_value());
  EXPECT_EQ(ex.error->kind, ClientError::Kind::too_large);
  Exchange fits = run(exchange(get(backend.url("/")), 100000));
  EXPECT_FALSE(fits.error.has_value());
  EXPECT_EQ(fits.body.size(), 100000u);
}

TEST_P(HttpClientPaths, ABodyCutShortIsAnError) {
  FakeBackend backend([](FakeConnection& c) {
    c.read_request();
    // Nine of the 100 promised bytes are sent, then the script returns and the connection closes.
    // The head was whole, so the status is 200 although the exchange fails.
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly this");
  });
  Exchange ex = run(exchange(get(backend.url("/"))));
  EXPECT_EQ(ex.status, 200u);
  ASSERT_TRUE(ex.error.has_value());
  EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);
}

TEST_P(HttpClientPaths, ALargeBodyArrivesWholeAndInOrderWhileTheReaderLags) {
  // The letters step by 7 and shift by one more every 4093 bytes: index 4092 gives 's' and index
  // 4093 gives 'a', where the plain step would give 'z'. The pattern thus drifts against
  // power-of-two block sizes, so lost or swapped blocks show up in the comparison.
  std::string body(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  FakeBackend backend(answer_all(body));
  auto task = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client().start(get(backend.url("/big")));
    if (!response.ok()) co_return "error: " + response.error().message;
    std::string all;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int n = 0;; ++n) {
      auto piece = co_await response->body.next();
      if (!piece.ok()) co_return "error: " + piece.error().message;
      // An empty piece marks the end of the body; a failure comes as an error instead, handled
      // above.
      if (piece->empty()) break;
      all += *piece;
      if (n % 16 == 0) {  // let the unread bytes pile up past the cap now and then
        pause.expires_after(2ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    co_return all;
  };
  std::string received = run(task());
  ASSERT_EQ(received.size(), body.size());
  // Compared as a bool, because EXPECT_EQ would print both 16 MiB strings on a mismatch. The size
  // check before it already reports a short body.
  EXPECT_TRUE(received == body);
}

TEST_P(HttpClientPaths, DroppingAResponseClosesItsConnection) {
  std::promise<bool> closed;
  auto saw_close = closed.get_future();
  FakeBackend backend([&closed](FakeConnection& c) {
    c.read_request();
    // Eleven of 1000000 bytes are sent, so the response is far from finished when the task drops
    // it and the connection cannot go back to the pool.
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\nfirst piece");
    // True if the client closed within 20 s, false if the wait ran out; the test reads it through
    // `saw_close`.
    closed.set_value(c.wait_closed(20s));
  });
  auto task = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client().start(get(backend.url("/")));
    if (!response.ok()) co_return response.error().message;
    auto piece = co_await response->body.next();
    co_return piece.ok() ? *piece : piece.error().message;
  };  // the response is dropped here, mid-body
  // run() would destroy the loop as soon as it had nothing left to do, and that could close the
  // socket by itself. run_until() keeps the loop alive until the backend has seen the close.
  EXPECT_EQ(run_until(task(), saw_close), "first piece");
  ASSERT_EQ(saw_close.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(saw_close.get());
}

TEST_P(HttpClientPaths, CancellingTheWaitForTheHeadStopsTheTransfer) {
  std::promise<bool> closed;
  auto saw_close = closed.get_future();
  FakeBackend backend([&closed](FakeConnection& c) {
    c.read_request();
    closed.set_value(c.wait_closed(20s));  // never answers
  });
  auto task = [&]() -> asio::awaitable<int> {
    asio::steady_timer give_up(co_await asio::this_coro::executor, 100ms);
    // The || resumes when one side finishes and cancels the other. The backend stays silent, so
    // the timer ends first after 100 ms, and start() is cancelled while it waits for the head. The
    // index tells which side won: 0 for start(), 1 for the timer.
    auto outcome =
        co_await (client().start(get(backend.url("/"))) || give_up.async_wait(asio::use_awaitable));
    co_return static_cast<int>(outcome.index());
  };
  EXPECT_EQ(run_until(task(), saw_close), 1);  // the timer won
  ASSERT_EQ(saw_close.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(saw_close.get());
}

TEST_P(HttpClientPaths, FollowsUpToTenRedirects) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  FakeBackend backend([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      auto start = request->find("/hop/") + 5;
      // The number runs from behind "/hop/" to the next space. In "GET /hop/10 HTTP/1.1" `start`
      // is 9 and the space is at 11, which gives "10".
      int n = std::stoi(request->substr(start, request->find(' ', start) - start));
      if (n == 0) {
        c.send(http_ok("arrived"));
      } else {
        // The location is a bare path, so the client has to resolve it against the URL it has just
        // fetched.
        c.send("HTTP/1.1 302 Found\r\nlocation: /hop/" + std::to_string(n - 1) +
               "\r\ncontent-length: 0\r\n\r\n");
      }
    }
  });
  Exchange ten = run(exchange(get(backend.url("/hop/10"))));
  ASSERT_FALSE(ten.error) << ten.error->message;
  EXPECT_EQ(ten.status, 200u);
  EXPECT_EQ(ten.body, "arrived");
  // After ten redirects the client stands at /hop/1, which redirects once more. That eleventh one
  // is an error, and the status of 0 shows that the 302 is not handed out as a response.
  Exchange eleven = run(exchange(get(backend.url("/hop/11"))));
  ASSERT_TRUE(eleven.error.has_value());
  EXPECT_EQ(eleven.status, 0u);
}

TEST_P(HttpClientPaths, RedirectsChangeTheMethodAndKeepTheCredentialWithItsOrigin) {
  // The first backend redirects with the status the path names; "/away/" redirects to the
  // second backend (another origin). Both report what the final request carried.
  struct Seen {
    std::string method;
    bool credential = false;
    std::string body;
  };
  auto record = [](std::promise<Seen>& seen, const std::string& request) {
    Seen s;
    s.method = request.substr(0, request.find(' '));
    // Searched in a lower-cased copy, as header names may come in any case. The method and the
    // body are cut from the request as it was sent.
    s.credential = lower(request).find("\r\nauthorization: bearer t\r\n") != std::string::npos;
    s.body = request.substr(request.find("\r\n\r\n") + 4);
    seen.set_value(s);
  };
  struct Case {
    const char* name;
    const char* path;
    std::string method;
    bool credential;
    std::string body;
  };
  Case cases[] = {
      {"301 turns a POST into a GET", "/301/x", "GET", true, ""},
      {"302 turns a POST into a GET", "/302/x", "GET", true, ""},
      {"303 turns a POST into a GET", "/303/x", "GET", true, ""},
      {"307 keeps the POST and its body", "/307/x", "POST", true, "{\"a\":1}"},
      {"308 keeps the POST and its body", "/308/x", "POST", true, "{\"a\":1}"},
      {"another origin gets no credential", "/away/x", "POST", false, "{\"a\":1}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Fresh for each case, because a promise can be set once. It is declared before the backends,
    // so it is still there while their scripts use it; `other` likewise precedes `first`, whose
    // script asks for its URL.
    std::promise<Seen> seen;
    FakeBackend other([&](FakeConnection& c) {
      if (auto request = c.read_request()) {
        record(seen, *request);
        c.send(http_ok("elsewhere"));
      }
    });
    FakeBackend first([&](FakeConnection& c) {
      while (auto request = c.read_request()) {
        if (request->find(" /final ") != std::string::npos) {
          record(seen, *request);
          c.send(http_ok("here"));
        } else if (request->find(" /away/") != std::string::npos) {
          c.send("HTTP/1.1 307 Temporary Redirect\r\nlocation: " + other.url("/final") +
                 "\r\ncontent-length: 0\r\n\r\n");
        } else {
          // Skips the space and the slash behind the method: in "POST /301/x" the space is at 4,
          // so the three characters from 6 are "301".
          const std::string status = request->substr(request->find(' ') + 2, 3);
          // The redirect has a body of its own, which a client that stays on this connection must
          // read past before the next answer.
          c.send("HTTP/1.1 " + status + " Moved\r\nlocation: /final\r\ncontent-length: 4\r\n\r\n" +
                 "gone");
        }
      }
    });
    OutboundRequest request;
    request.method = "POST";
    request.url = first.url(k.path);
    request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer t"}};
    request.body = "{\"a\":1}";
    Exchange ex = run(exchange(request));
    ASSERT_FALSE(ex.error) << ex.error->message;
    EXPECT_EQ(ex.status, 200u);
    auto got = seen.get_future();
    // Checked first because get() would block for good if the final request had not been recorded.
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    Seen s = got.get();
    EXPECT_EQ(s.method, k.method);
    EXPECT_EQ(s.credential, k.credential);
    EXPECT_EQ(s.body, k.body);
  }
}

TEST_P(HttpClientPaths, ReadsEveryWayABodyCanBeFramed) {
  struct Case {
    const char* name;
    std::string answer;  // the whole response; the backend closes after it
    std::string body;
  };
  // Chunk sizes are hexadecimal and may be followed by an extension after a semicolon: 5 bytes
  // "hello" and 6 bytes " world" join to the body, while the extension and the trailer must not
  // show up in it.
  Case cases[] = {
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nx-trailer: 1\r\n\r\n",
       "hello world"},
      {"until the connection closes", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end"},
      {"an interim 100 before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", "ok"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeBackend backend([&k](FakeConnection& c) {
      // Returning after one answer closes the connection, and that close is the end of the body
      // for the answer without a length.
      if (c.read_request()) c.send(k.answer);
    });
    Exchange ex = run(exchange(get(backend.url("/"))));
    ASSERT_FALSE(ex.error) << ex.error->message;
    EXPECT_EQ(ex.body, k.body);
  }
}

TEST_P(HttpClientPaths, ABackendThatBreaksTheProtocolIsAnError) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Each of these fails before a whole head has been accepted, so start() returns the error and
  // the status stays 0. The endless line is 4 MiB without a line end.
  Case cases[] = {
      {"garbage", "this is not HTTP at all\r\n\r\n"},
      {"closed mid-head", "HTTP/1.1 200 OK\r\ncontent-le"},
      {"closed before a byte", ""},
      {"an endless header line", "HTTP/1.1 200 OK\r\nx-long: " + std::string(4 << 20, 'a')},
      // Longer than a field the HTTP parser holds (a 16-bit length) but within the head limit.
      {"a header value of 110000 bytes",
       "HTTP/1.1 200 OK\r\nx-long: " + std::string(110000, 'a') + "\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeBackend backend([&k](FakeConnection& c) {
      if (c.read_request()) c.send(k.answer);
    });
    Exchange ex = run(exchange(get(backend.url("/"))));
    ASSERT_TRUE(ex.error.has_value());
    EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);
    EXPECT_EQ(ex.status, 0u);
  }
}

TEST(HttpClientOwnPath, AChunkLineOrTrailerPastTheHeadLimitIsAnError) {
  // A complete head and a complete first chunk come first, so start() succeeds with 200 and the
  // fault is met while the body is read.
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n";
  struct Case {
    const char* name;
    std::string rest;  // after the head and a first chunk; the backend then waits for the close
  };
  const Case cases[] = {
      {"an endless chunk extension", "5;x=" + std::string(4 << 20, 'a')},
      {"a trailer field too long for the parser",
       "0\r\nx-trailer: " + std::string(110000, 'a') + "\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> closed = false;  // by the client, not at the backend's end of patience
    // Declared outside the block so that it outlives the backend, which is gone before `closed` is
    // checked.
    Exchange ex;
    {
      FakeBackend backend([&](FakeConnection& c) {
        if (!c.read_request()) return;
        c.send(head + k.rest);
        // False if the 10 s run out, so a client that reported the error but left the connection
        // open would fail the test.
        closed = c.wait_closed(std::chrono::seconds(10));
      });
      ex = run(exchange(get(backend.url("/"))));
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(ex.status, 200u);
    ASSERT_TRUE(ex.error.has_value());
    EXPECT_EQ(ex.error->kind, ClientError::Kind::failed);
  }
}

TEST_P(HttpClientPaths, APooledConnectionTheBackendClosedIsReplaced) {
  // Each connection answers one request without saying it will close, then closes.
  FakeBackend backend([](FakeConnection& c) {
    if (c.read_request()) c.send(http_ok("once"));
  });
  auto task = [&]() -> asio::awaitable<std::string> {
    std::string bodies;
    asio::steady_timer settle(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      auto ex = co_await exchange(get(backend.url("/")));
      // Errors go into the same string, so a mismatch shows which of the three rounds failed and
      // why.
      bodies += ex.error ? "error: " + ex.error->message + ";" : ex.body + ";";
      settle.expires_after(50ms);  // the close reaches the client's side
      co_await settle.async_wait(asio::use_awaitable);
    }
    co_return bodies;
  };
  EXPECT_EQ(run(task()), "once;once;once;");
  // Three answers over three connections: the stale one was replaced each time, without an error
  // reaching the caller.
  EXPECT_EQ(backend.accepted(), 3);
}

TEST_P(HttpClientPaths, EachEventLoopUsesItsOwnTransfers) {
  FakeBackend backend(answer_all("ok"));
  auto worker = [&]() {
    asio::io_context io;
    int good = 0;
    for (int i = 0; i < 8; ++i) {
      // The eight exchanges are started together on one loop. Their handlers run on the thread
      // that calls io.run(), so `good` needs no lock.
      asio::co_spawn(io, exchange(get(backend.url("/"))), [&](std::exception_ptr e, Exchange ex) {
        if (!e && !ex.error && ex.body == "ok") ++good;
      });
    }
    io.run();
    return good;
  };
  // std::launch::async forces a thread for each worker; a deferred one would run inside get(), one
  // after the other, and the two loops would never be active together.
  auto a = std::async(std::launch::async, worker);
  auto b = std::async(std::launch::async, worker);
  EXPECT_EQ(a.get(), 8);
  EXPECT_EQ(b.get(), 8);
}

}  // namespace
}  // namespace tarvo::http
