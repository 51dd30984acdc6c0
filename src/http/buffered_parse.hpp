#pragma once
// Parsing what a connection's buffer already holds, right away. A Beast read whose bytes are
// all buffered (a small body that arrived with its head, the usual case) still completes
// through a turn of the event loop; feeding the parser directly avoids it. The connections read
// their sockets themselves and parse with these only: Beast's own reads let through what these
// turn into errors (see put_some).

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

namespace tarvo::http {

// One step of `parser` over `bytes`. Beast keeps a field's name and value lengths in 16 bits and
// throws for a longer one; that is returned here as header_limit, like any head that is too
// large. (A head is held to its limit, but a chunked body's trailer fields are not.)
template <bool is_request, class Body, class Allocator>
std::size_t put_some(boost::beast::http::parser<is_request, Body, Allocator>& parser,
                     boost::asio::const_buffer bytes, boost::system::error_code& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
}

// Feeds `parser` the buffered bytes until it is done, wants more than the buffer holds, or (for
// a buffer body) has filled the body's buffer. Returns a parse error, or none; the caller reads
// the socket for the rest when the parser is not done. A line inside the body (a chunk's size
// and extensions, the trailer fields) that is still unfinished after `line_limit` bytes is an
// error (header_limit): the buffer never holds more of one than that and one more read.
template <bool is_request, class Body, class Allocator>
boost::system::error_code parse_buffered(
    boost::beast::http::parser<is_request, Body, Allocator>& parser,
    boost::beast::flat_buffer& buffer, std::size_t line_limit) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = put_some(parser, buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      if (buffer.size() >= line_limit) return http::error::header_limit;
      return {};
    }
    if (ec == http::error::need_buffer) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return ec;
}

// Feeds `parser` the buffered bytes until its head is whole or it wants more than the buffer
// holds. Returns a parse error, or none (the head is whole when parser.is_header_done()).
// `head_bytes` counts the head's bytes parsed so far (0 for a fresh parser): a head longer than
// `head_limit` in all is header_limit. (Beast's own limit holds the start line and the fields
// each, so a head could reach twice it.)
template <bool is_request, class Body, class Allocator>
boost::system::error_code parse_head_buffered(
    boost::beast::http::parser<is_request, Body, Allocator>& parser,
    boost::beast::flat_buffer& buffer, std::size_t& head_bytes, std::size_t head_limit) {
  namespace http = boost::beast::http;
  while (buffer.size() > 0) {
    boost::system::error_code ec;
    const std::size_t used = put_some(parser, buffer.data(), ec);
    buffer.consume(used);
    head_bytes += used;
    if (head_bytes > head_limit) return http::error::header_limit;
    if (parser.is_header_done()) return {};
    if (ec && ec != http::error::need_more) return ec;
    if (ec || used == 0) break;  // the rest of the head is still to come
  }
  return {};
}

}  // namespace tarvo::http
