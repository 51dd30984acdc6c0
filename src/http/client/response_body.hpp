#pragma once
// The plain HTTP path's rules for reading an answer, apart from its sockets. A head is parsed
// with parse_head_buffered (http/buffered_parse.hpp) after each read, by a parser set up with
// limit_response_parser, until it is whole; an interim (1xx) head is followed by the next one,
// each in a fresh parser. The body is then read a piece at a time, each piece sized to what the
// connection's buffer holds (the body bytes a parse of it can give are at most that many):
//
//   <read the socket when the buffer is empty, or the last parse gave the body nothing>
//   std::string piece(piece_room(buffer), '\0');
//   begin_piece(parser, piece.data(), piece.size());   // the body goes into `piece`
//   parse_buffered(parser, buffer);                    // what the connection's buffer holds
//   piece.resize(piece_size(parser, piece.size()));    // bytes of the body now in `piece`
//
// Once the body ended, the connection is reusable (reusable_after) only when the answer allows
// it and no byte past the answer was received.

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "common/limits.hpp"

namespace tarvo::http::detail {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// A head of at most limits::client_response_head; no body limit (the reader sets its own caps).
inline void limit_response_parser(ResponseParser& parser) {
  parser.body_limit(boost::none);
  parser.header_limit(static_cast<std::uint32_t>(limits::client_response_head));
}

// Whether a whole head is an interim answer, followed by another head.
inline bool interim_head(const ResponseParser& parser) {
  return parser.get().result_int() / 100 == 1;
}

// Room for the next piece: what `buffer` holds, at most limits::plain_read_piece.
[[nodiscard]] inline std::size_t piece_room(const boost::beast::flat_buffer& buffer) {
  return std::min(buffer.size(), limits::plain_read_piece);
}

// Points the body at `piece`, `room` bytes that outlive the parsing.
inline void begin_piece(ResponseParser& parser, char* piece, std::size_t room) {
  auto& body = parser.get().body();
  body.data = piece;
  body.size = room;
  body.more = true;
}

// Bytes of the body the parse put into a piece of `room` bytes.
[[nodiscard]] inline std::size_t piece_size(const ResponseParser& parser, std::size_t room) {
  return room - parser.get().body().size;
}

[[nodiscard]] inline bool reusable_after(const ResponseParser& parser,
                                         const boost::beast::flat_buffer& buffer) {
  return parser.is_done() && parser.keep_alive() && buffer.size() == 0;
}

}  // namespace tarvo::http::detail
