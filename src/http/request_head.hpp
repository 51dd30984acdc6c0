#pragma once
// The server's rules for reading a request, apart from its sockets: a head parsed out of what a
// connection's buffer holds, the answer to a request that cannot be read, and the heads refused
// because their body framing or target host is ambiguous. The server calls these in this order:
//
//   parse_head_buffered(...)              // (buffered_parse.hpp) after each read, to a whole head
//   head_refusal(ec)                      // on an error: 431 or 400, or 0 (the client left)
//   ambiguous_head(parser)                // refused with 400
//   keeps_alive(parser)                   // whether another request may follow on the connection
//   body_too_large(parser)                // a body that is read: its length announced past the cap
//   parse_buffered(parser, buffer)        // (buffered_parse.hpp) after each read, for the body
//   body_refusal(ec)                      // on an error: 413 or 400, or 0 (the client left)
//
// A fresh parser is set up by limit_request_parser.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string_view>

#include "common/limits.hpp"

namespace tarvo::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Limits a fresh parser: a head of at most limits::max_request_head, and no body limit yet (the
// cap applies once the route is known, see body_too_large).
inline void limit_request_parser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::max_request_head));
  parser.body_limit(boost::none);
}

// Whether `ec` says the client sent something that is not HTTP (rather than leaving early).
inline bool is_parse_error(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// The status that answers a head that failed with `ec`: 431 for one past the head limit, 400
// for one that does not parse, 0 when there is nothing to answer.
inline unsigned head_refusal(const boost::system::error_code& ec) {
  if (ec == boost::beast::http::error::header_limit) return 431;
  return is_parse_error(ec) ? 400 : 0;
}

// The same for a body that failed with `ec`: 413 past limits::max_request_body.
inline unsigned body_refusal(const boost::system::error_code& ec) {
  if (ec == boost::beast::http::error::body_limit) return 413;
  return is_parse_error(ec) ? 400 : 0;
}

// A head whose body framing or target host is ambiguous (RFC 9112 sections 3.2 and 6.3): a
// transfer coding that does not end in chunked leaves the body's end unknown, and a missing or
// repeated host leaves the target unclear. Such a request is refused and its connection closed,
// so nothing after its head is ever read as a request of its own.
inline bool ambiguous_head(const RequestParser& parser) {
  namespace http = boost::beast::http;
  const auto& msg = parser.get();
  if (msg.count(http::field::transfer_encoding) != 0 && !parser.chunked()) return true;
  const std::size_t hosts = msg.count(http::field::host);
  return hosts > 1 || (hosts == 0 && msg.version() >= 11);
}

// Whether the head announces a body longer than limits::max_request_body (a chunked body is
// held to the cap as it is read).
inline bool body_too_large(const RequestParser& parser) {
  const auto length = parser.content_length();
  return length && *length > limits::max_request_body;
}

// Whether the connection may carry another request after this one. An HTTP/1.0 request with a
// transfer coding is read as its head says, but its framing cannot be trusted (RFC 9112 section
// 6.1): nothing after it is read as a request.
inline bool keeps_alive(const RequestParser& parser) {
  const auto& msg = parser.get();
  if (msg.version() < 11 && msg.count(boost::beast::http::field::transfer_encoding) != 0) {
    return false;
  }
  return msg.keep_alive();
}

inline bool expects_continue(const RequestParser::value_type& msg) {
  const auto it = msg.find(boost::beast::http::field::expect);
  if (it == msg.end()) return false;
  return boost::beast::iequals(std::string_view(it->value()), "100-continue");
}

}  // namespace tarvo::http
