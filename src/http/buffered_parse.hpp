#pragma once
// Parsing what a connection's buffer already holds, right away. A Beast read whose bytes are
// all buffered (a small body that arrived with its head, the usual case) still completes
// through a turn of the event loop; feeding the parser directly avoids it.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace tarvo::http {

// Feeds `parser` the buffered bytes until it is done, wants more than the buffer holds, or (for
// a buffer body) has filled the body's buffer. Returns a parse error, or none; the caller reads
// the socket for the rest when the parser is not done.
template <bool is_request, class Body, class Allocator>
boost::system::error_code parse_buffered(
    boost::beast::http::parser<is_request, Body, Allocator>& parser,
    boost::beast::flat_buffer& buffer) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return ec;
}

}  // namespace tarvo::http
