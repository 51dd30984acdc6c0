// --listen and --pass-through over real sockets: the gateway bound to other addresses, and
// other /v1/ requests forwarded to a scripted incumbent as they came, answered as they arrive.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

// The HTTP status curl gets for `url` ("000" when it cannot connect).
std::string curl_status(const std::string& url) {
  // The -g switch keeps curl from reading the brackets of [::1] as a glob, and -o /dev/null with
  // -w leaves just the status code on stdout. The URL goes to a shell inside single quotes, so it
  // must not hold one itself.
  FILE* pipe = popen(("curl -s -g -o /dev/null -m 10 -w '%{http_code}' '" + url + "'").c_str(),
                     "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[64];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  // The exit status is dropped: curl still prints 000 after a failed connection, and callers
  // compare that text.
  pclose(pipe);
  return out;
}

TEST(GatewayListen, ServesOnTheAddressGivenAndShowsItInTheBanner) {
  MockUpstream mock;
  struct Case {
    std::string listen;
    std::string authority_host;  // as in a URL
    bool loopback_v4_answers;
  };
  const Case cases[] = {{"::1", "[::1]", false}, {"0.0.0.0", "0.0.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const std::uint16_t port = free_port();
    const std::string authority = c.authority_host + ":" + std::to_string(port);
    ChildProcess gw(TARVO_GATEWAY_BIN, {"--upstream", mock.url(), "--no-capture", "--listen",
                                        c.listen, "--port", std::to_string(port)});
    ASSERT_TRUE(gw.wait_for_stdout("point your base_url at http://" + authority + "/v1", 10s))
        << gw.stdout_text() << gw.stderr_text();
    EXPECT_NE(gw.stdout_text().find("  listening http://" + authority + "\n"), std::string::npos);
    const std::string served = c.listen == "::1" ? "[::1]" : "127.0.0.1";
    std::string status;
    // Retries without a sleep, up to 100 times, and stops at the first 200; starting a curl
    // process each time sets the pace.
    for (int i = 0; i < 100 && status != "200"; ++i) {
      status = curl_status("http://" + served + ":" + std::to_string(port) + "/healthz");
    }
    EXPECT_EQ(status, "200");
    if (!c.loopback_v4_answers) {
      EXPECT_EQ(curl_status("http://127.0.0.1:" + std::to_string(port) + "/healthz"), "000");
    }
  }
}

// An incumbent that keeps each request it got and answers with a stream in two pieces, the
// second only once the test has read the first.
struct Incumbent {
  // Guards requests, which the backend's handler appends to while the test reads it through
  // seen().
  std::mutex mutex;
  std::vector<std::string> requests;
  // Can be fulfilled once only, since a second set_value throws, so one Incumbent can hold back
  // one stream.
  std::promise<void> first_read;
  // Must stay below first_read, from which it is initialised. It is shared because the handler may
  // wait on it more than once, and get_future may be called only once.
  std::shared_future<void> go_on = first_read.get_future().share();
  // Declared after the state its handler uses, so it is constructed last and destroyed first.
  FakeBackend backend{[this](FakeConnection& c) {
    while (auto request = c.read_request()) {
      {
        // The lock covers only the append; held across the wait below, it would block seen() for
        // up to 10 s.
        std::lock_guard lock(mutex);
        requests.push_back(*request);
      }
      const bool streamed = request->find("/v1/stream") != std::string::npos;
      if (!streamed) {
        // The body {"data":[]} is 11 bytes, matching content-length. The keep-alive header
        // concerns this connection only and is there to be removed on the way to the client;
        // x-upstream is there to survive.
        c.send("HTTP/1.1 201 Created\r\ncontent-type: application/json\r\nx-upstream: yes\r\n"
               "keep-alive: timeout=5\r\ncontent-length: 11\r\n\r\n{\"data\":[]}");
        continue;
      }
      c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked"
             "\r\n\r\n6\r\nfirst\n\r\n");
      // Gives up after 10 s, so the handler goes on even if the test stops before it fulfils the
      // promise.
      go_on.wait_for(10s);
      // Chunk sizes count the newline: 6 for "first\n", 7 for "second\n", and the 0 chunk ends the
      // body.
      c.send("7\r\nsecond\n\r\n0\r\n\r\n");
    }
  }};

  // Returns a copy made under the lock, so the caller can inspect it while further requests come
  // in.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

TEST(PassThrough, ForwardsOtherV1RequestsToTheIncumbentAsTheyCame) {
  Incumbent incumbent;
  MockUpstream candidate;
  Gateway gw({"--upstream", incumbent.backend.url(), "--candidate", candidate.url(),
              "--no-capture", "--pass-through"});
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/v1/models?limit=2&order=desc", ""},
      {"POST", "/v1/embeddings", R"({"model":"e","input":"hi"})"},
      {"DELETE", "/v1/files/file-1", ""},
      {"PATCH", "/v1/fine_tuning/jobs/j1", R"({"x":1})"},
      {"PUT", "/v1/vector_stores/vs1", R"({"name":"n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Requests pile up over the cases, so the check is for one more than before, and the last one
    // is then this case's.
    const std::size_t before = incumbent.seen().size();
    // The connection header names x-hop, which makes it a header for this hop only, like te.
    // Neither may reach the incumbent, while authorization and x-custom must.
    auto r = http_request(gw.port(), c.method, c.target, c.body,
                          {{"authorization", "Bearer client-key"},
                           {"content-type", "application/json"},
                           {"x-custom", "kept"},
                           {"connection", "keep-alive, x-hop"},
                           {"x-hop", "dropped"},
                           {"te", "trailers"}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "{\"data\":[]}");
    EXPECT_EQ(r.header("x-upstream"), "yes");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("keep-alive"));
    auto seen = incumbent.seen();
    ASSERT_EQ(seen.size(), before + 1);
    std::string got = seen.back();
    // The four bytes of the blank line are kept, so head.size() is where the body starts and even
    // the last header ends in \r\n for the searches below.
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    std::string lower = head;
    // Header names ignore case, so the whole head is lowered, values included; hence "bearer"
    // below. The cast matters because tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.method + " " + c.target + " HTTP/1.1");
    EXPECT_NE(lower.find("\r\nauthorization: bearer client-key\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("\r\nx-custom: kept\r\n"), std::string::npos) << head;
    EXPECT_EQ(lower.find("x-hop"), std::string::npos) << head;
    EXPECT_EQ(lower.find("\r\nte:"), std::string::npos) << head;
    EXPECT_EQ(got.substr(head.size()), c.body);
  }

  // The answer goes to the client as it arrives: the first piece before the second is sent.
  HttpConnection connection(gw.port());
  connection.send_request("GET", "/v1/stream", "", {{"authorization", "Bearer client-key"}});
  const HttpResponse head = connection.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(connection.read_chunk(), "first\n");
  // Only this releases the second piece, so the first was delivered while the answer was still
  // unfinished.
  incumbent.first_read.set_value();
  EXPECT_EQ(connection.read_chunk(), "second\n");
  EXPECT_EQ(connection.read_chunk(), std::nullopt);

  // Recorded nowhere, mirrored never; the candidate saw nothing.
  EXPECT_EQ(get_json(gw.port(), "/metrics/requests").size(), 0U);
  EXPECT_EQ(get_json(gw.port(), "/metrics/mirrors").size(), 0U);
  EXPECT_EQ(candidate.requests().size(), 0U);
  EXPECT_EQ(http_request(gw.port(), "GET", "/metrics").body.find("tarvo_requests_total{"),
            std::string::npos);

  // What is not passed through: chat completions keep their own route (405 for GET), other
  // methods, paths that would leave /v1/, paths outside /v1/.
  struct Refused {
    std::string method;
    std::string target;
    int status;
  };
  const std::size_t forwarded = incumbent.seen().size();
  // The %2e%2e target is the percent-encoded form of "..", so both spellings of a path out of /v1/
  // are tried.
  const Refused refused[] = {
      {"GET", "/v1/chat/completions", 405}, {"HEAD", "/v1/models", 405},
      {"OPTIONS", "/v1/models", 405},       {"GET", "/v1/../healthz", 404},
      {"GET", "/v1/%2e%2e/admin", 404},     {"GET", "/v2/models", 404},
      {"GET", "/v1", 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(http_request(gw.port(), c.method, c.target).status, c.status);
  }
  // An unchanged count shows that the gateway gave these answers itself, not the incumbent.
  EXPECT_EQ(incumbent.seen().size(), forwarded);
}

TEST(PassThrough, WithoutTheFlagOtherV1PathsKeepTheir404) {
  Incumbent incumbent;
  Gateway gw({"--upstream", incumbent.backend.url(), "--no-capture"});
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(http_request(gw.port(), method, "/v1/models").status, 404);
  }
  EXPECT_TRUE(incumbent.seen().empty());
}

TEST(PassThrough, NoAnswerFromTheIncumbentIsA502) {
  // Nothing in the test listens on this port, so the gateway's connection attempt fails.
  const std::uint16_t closed = free_port();
  Gateway gw({"--upstream", "http://127.0.0.1:" + std::to_string(closed) + "/v1", "--no-capture",
              "--pass-through"});
  auto r = http_request(gw.port(), "GET", "/v1/models");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("upstream_error"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace tarvo::test
