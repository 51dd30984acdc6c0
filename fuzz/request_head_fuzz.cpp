// The server's reading of requests from a connection, without the socket: heads parsed out of
// the connection's buffer, the refusals (400, 413, 431), the ambiguous heads, and the body
// framing, request after request as keep-alive allows. A POST reads its body; any other method
// with a body ends the connection, as a GET route does.
//
// The same bytes are read twice, once arriving whole and once in reads of a size the input
// picks: every request and body must come out the same (and the refusal, but for how a last
// head ends), so where one request ends and the next begins never depends on how the bytes
// arrived. Each read request must also keep the framing rules: one host (none only before
// HTTP/1.1), a transfer coding only when it ends in chunked, a body no longer than the input,
// the cap or its announced length, an unfinished chunk line never past the head limit.
//
// Input: byte 0 is the read size (0: 1 byte; n: 7 * n); byte 1, when its low four bits are all
// set, asks for a header line near the head cap in the middle of the stream (bits 4-6: how far
// from the cap; reads are then at least 1 KiB); the rest is the stream.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"
#include "http/buffered_parse.hpp"
#include "http/request_head.hpp"
#include "stream_reads.hpp"

namespace {

namespace http = boost::beast::http;
using tarvo::http::RequestParser;
namespace limits = tarvo::limits;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Read {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::string body;
  bool operator==(const Read&) const = default;
};

struct Outcome {
  std::vector<Read> requests;
  unsigned refusal = 0;      // the status of the answer that ended the connection, if any
  bool cut_in_head = false;  // the stream ended inside a head
};

using Connection = tarvo::fuzz::StreamReads;

void check_framing(const RequestParser& parser) {
  const auto& msg = parser.get();
  const std::size_t hosts = msg.count(http::field::host);
  check(hosts == 1 || (hosts == 0 && msg.version() < 11));
  if (msg.count(http::field::transfer_encoding) != 0) check(parser.chunked());
  if (parser.chunked()) check(!parser.content_length());
}

bool ends_in_head(const Outcome& o) {
  return o.refusal == 400 || o.refusal == 431 || (o.refusal == 0 && o.cut_in_head);
}

Outcome serve(std::string_view stream, std::size_t step) {
  Outcome out;
  Connection conn(stream, step);
  for (;;) {
    RequestParser parser;
    tarvo::http::limit_request_parser(parser);
    const std::size_t head_start = conn.used();
    std::size_t head_bytes = 0;
    for (;;) {
      if (conn.buffer.size() > 0) {
        const auto ec = tarvo::http::parse_head_buffered(parser, conn.buffer, head_bytes,
                                                         limits::max_request_head);
        if (ec) {
          out.refusal = tarvo::http::head_refusal(ec);
          check(out.refusal != 0);
          return out;
        }
        if (parser.is_header_done()) break;
      }
      if (!conn.read_more()) {  // the client closed (in a head or between requests)
        out.cut_in_head = parser.got_some() || conn.buffer.size() > 0;
        return out;
      }
    }
    check(conn.used() - head_start <= limits::max_request_head);
    if (tarvo::http::ambiguous_head(parser)) {
      out.refusal = 400;
      return out;
    }
    check_framing(parser);
    auto& msg = parser.get();
    const bool body_pending = !parser.is_done();
    if (body_pending && msg.method() != http::verb::post) return out;  // answered, then closed
    const std::size_t body_start = conn.used();
    if (body_pending) {
      if (tarvo::http::body_too_large(parser)) {
        out.refusal = 413;
        return out;
      }
      parser.body_limit(limits::max_request_body);
      auto ec = tarvo::http::parse_buffered(parser, conn.buffer, limits::max_request_head);
      while (!ec && !parser.is_done()) {
        check(conn.buffer.size() < limits::max_request_head);  // an unfinished line, at most
        if (!conn.read_more()) return out;                     // cut short: nothing to answer
        ec = tarvo::http::parse_buffered(parser, conn.buffer, limits::max_request_head);
      }
      if (ec) {
        out.refusal = tarvo::http::body_refusal(ec);
        check(out.refusal != 0);
        return out;
      }
    }
    const std::string& body = msg.body();
    check(body.size() <= conn.used() - body_start && body.size() <= limits::max_request_body);
    if (const auto length = parser.content_length()) check(body.size() == *length);
    if (!parser.chunked() && !parser.content_length()) check(body.empty());
    out.requests.push_back(
        Read{std::string(msg.method_string()), std::string(msg.target()), msg.version(), body});
    if (!tarvo::http::keeps_alive(parser)) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = data[0] == 0 ? 1 : std::size_t{data[0]} * 7;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  tarvo::fuzz::add_long_line(stream, data[1], limits::max_request_head, step);
  const Outcome whole = serve(stream, stream.size() + 1);
  const Outcome split = serve(stream, step);
  check(whole.requests == split.requests);
  // Only how the last head ends may differ: a head both malformed and too long is refused as
  // either (400, 431), and a fault in a head that never ends is seen before its end, or not.
  if (whole.refusal != split.refusal) check(ends_in_head(whole) && ends_in_head(split));
  std::size_t bodies = 0;
  for (const auto& r : whole.requests) bodies += r.body.size();
  check(bodies <= stream.size());
  return 0;
}
