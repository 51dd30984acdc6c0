// The server's rules for a request head, read out of a buffer as a connection would: the
// refusals, the heads whose framing or host is ambiguous, and when a connection may go on.

#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "http/read_buffer.hpp"

namespace tarvo::http {
namespace {

struct Verdict {
  unsigned refusal = 0;  // the status of the answer that ends the connection at once, if any
  bool keeps_alive = false;
  bool too_large = false;
};

Verdict read_head(std::string_view bytes) {
  Request request;
  wire::HeadReader head;
  const wire::Parse r = head.request(bytes, limits::max_request_head, request);
  if (r == wire::Parse::need_more) ADD_FAILURE() << "the head is not whole";
  if (r != wire::Parse::done) return {head_refusal(r)};
  if (ambiguous_head(head)) return {400};
  return {0, keeps_alive(head), body_too_large(head)};
}

TEST(RequestHead, RefusesAmbiguousFramingAndHosts) {
  struct Case {
    const char* name;
    std::string head;
    Verdict want;
  };
  const std::string post = "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\n";
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {0, true, false}},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", {0, true, false}},
      {"chunked last", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", {0, true, false}},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n", {400}},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n", {400}},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", {400}},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", {400}},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400}},
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400}},
      {"chunked and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       {400}},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", {400}},
      {"no host", "GET / HTTP/1.1\r\n\r\n", {400}},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {400}},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n", {0, false, false}},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {0, true, false}},
      // "close" wins over "keep-alive" in any version (Beast keeps an HTTP/1.0 one alive).
      {"HTTP/1.0 close and keep-alive", "GET / HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n",
       {0, false, false}},
      // The framing of a transfer coding in HTTP/1.0 cannot be trusted: the connection closes.
      {"HTTP/1.0 chunked",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       {0, false, false}},
      {"length at the cap",
       post + "Content-Length: " + std::to_string(limits::max_request_body) + "\r\n\r\n",
       {0, true, false}},
      {"length past the cap",
       post + "Content-Length: " + std::to_string(limits::max_request_body + 1) + "\r\n\r\n",
       {0, true, true}},
      {"head past the cap",
       post + "X-Long: " + std::string(limits::max_request_head, 'a') + "\r\n\r\n",
       {431}},
      // The request line and the fields each within the cap, but not together.
      {"line and fields past the cap together",
       "GET /" + std::string(limits::max_request_head * 2 / 3, 'a') + " HTTP/1.1\r\nHost: a\r\n" +
           "X-Long: " + std::string(limits::max_request_head * 2 / 3, 'b') + "\r\n\r\n",
       {431}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict got = read_head(c.head);
    EXPECT_EQ(got.refusal, c.want.refusal);
    EXPECT_EQ(got.keeps_alive, c.want.keeps_alive);
    EXPECT_EQ(got.too_large, c.want.too_large);
  }
}

// Reads a POST's chunked body as the server does, `bytes` arriving in reads of 16 KiB; the
// status of the refusal, or 0 once the body is whole.
unsigned read_chunked_body(std::string_view bytes) {
  boost::beast::flat_buffer buffer;
  std::size_t fed = 0;
  auto read_more = [&] {
    const std::size_t n = std::min<std::size_t>(16384, bytes.size() - fed);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), bytes.data() + fed, n);
    buffer.commit(n);
    fed += n;
    return n > 0;
  };
  Request request;
  wire::HeadReader head;
  wire::Parse r = wire::Parse::need_more;
  while (r == wire::Parse::need_more) {
    if (!read_more()) return 0;
    r = head.request(buffered(buffer), limits::max_request_head, request);
  }
  EXPECT_EQ(r, wire::Parse::done);
  buffer.consume(head.size());
  wire::BodyReader reader = request_body(head);
  r = take_body(reader, buffer, request.body);
  while (r == wire::Parse::need_more) {
    EXPECT_LT(buffer.size(), limits::max_request_head);
    if (!read_more()) return 0;
    r = take_body(reader, buffer, request.body);
  }
  return r == wire::Parse::done ? 0 : body_refusal(r);
}

TEST(RequestHead, RefusesABodyLinePastTheHeadLimit) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
  std::string many_fields;
  while (many_fields.size() <= 2 * limits::max_request_head)
    many_fields += "x-trailer: 12345678\r\n";
  struct Case {
    const char* name;
    std::string rest;
    unsigned status;
  };
  const Case cases[] = {
      {"a trailer", "0\r\nx-trailer: 1\r\n\r\n", 0},
      {"an endless chunk extension", "5;x=" + std::string(4 << 20, 'a'), 400},
      {"an endless trailer", "0\r\nx-trailer: " + std::string(4 << 20, 'a'), 400},
      {"trailer fields past the head limit", "0\r\n" + many_fields + "\r\n", 400},
      // Longer than a field the HTTP parser holds (a 16-bit length): refused, not thrown.
      {"a trailer field of 70000 bytes", "0\r\nx-trailer: " + std::string(70000, 'a') + "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_chunked_body(head + c.rest), c.status);
  }
}

}  // namespace
}  // namespace tarvo::http
