// The server's reading of requests from a connection, without the socket (http/request_head.hpp
// over http/wire_parse): heads parsed out of the connection's buffer, the refusals (400, 413,
// 431), the ambiguous heads, and the body framing, request after request as keep-alive allows.
// A POST reads its body; any other method with a body ends the connection, as a GET route does.
//
// The same bytes are read twice, once arriving whole and once in reads of a size the input
// picks: every request and body must come out the same (and the refusal, but for how a last
// head ends), so where one request ends and the next begins never depends on how the bytes
// arrived. And they are read by Beast's parser as well (tests/unit/http/beast_oracle.hpp): no
// request may be read differently, and none read where Beast reads none. Where this reading is
// stricter on purpose (a folded header line is refused; "close" in any connection field ends the
// connection), it may stop earlier than Beast, never later.
//
// Input: byte 0 is the read size (0: 1 byte; n: 7 * n); byte 1, when its low four bits are all
// set, asks for a header line near the head cap in the middle of the stream (bits 4-6: how far
// from the cap; reads are then at least 1 KiB); the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/unit/http/beast_oracle.hpp"
#include "common/limits.hpp"
#include "stream_reads.hpp"

namespace {

namespace limits = tarvo::limits;
namespace oracle = tarvo::http::oracle;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether the stream holds something read more strictly here than by Beast: two connection
// fields, a connection field that may be a chunked body's trailer (Beast takes its tokens),
// "close" beside "keep-alive" (Beast keeps an HTTP/1.0 connection alive then), or a folded line.
bool stricter_here(std::string_view stream) {
  std::string lower(stream);
  for (char& c : lower) c = tarvo::ascii_lower(c);
  const std::size_t first = lower.find("connection:");
  const bool connection_doubt =
      first != std::string::npos && (lower.find("connection:", first + 1) != std::string::npos ||
                                     lower.find("chunked") != std::string::npos ||
                                     (lower.find("close") != std::string::npos &&
                                      lower.find("keep-alive") != std::string::npos));
  return connection_doubt || stream.find("\r\n ") != std::string_view::npos ||
         stream.find("\r\n\t") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = data[0] == 0 ? 1 : std::size_t{data[0]} * 7;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  tarvo::fuzz::add_long_line(stream, data[1], limits::max_request_head, step);
  const std::size_t n = stream.size() + 1;
  const oracle::Served whole = oracle::serve_wire(stream, n, n);
  const oracle::Served split = oracle::serve_wire(stream, step, step);
  check(whole.requests == split.requests);
  // Only how the last request ends may differ (see ends_unfinished).
  if (whole.refusal != split.refusal) check(ends_unfinished(whole) && ends_unfinished(split));
  std::size_t bodies = 0;
  for (const auto& r : whole.requests) {
    bodies += r.body.size();
    check(r.body.size() <= limits::max_request_body);
  }
  check(bodies <= stream.size());

  const oracle::Served beast = oracle::serve_beast(stream, n, n);
  check(whole.requests.size() <= beast.requests.size());
  check(std::equal(whole.requests.begin(), whole.requests.end(), beast.requests.begin()));
  if (!stricter_here(stream)) {
    check(whole.requests.size() == beast.requests.size());
    if (whole.refusal != beast.refusal) check(ends_unfinished(whole) && ends_unfinished(beast));
  }
  return 0;
}
