#pragma once
// The plain HTTP path's rules for reading an answer, apart from its sockets. A head is parsed
// with wire::HeadReader::response after each read until it is whole; an interim (1xx) head is
// followed by the next one, each with a fresh reader. The body is then read a piece at a time,
// each piece sized to what the connection's buffer holds (the body bytes a parse of it can give
// are at most that many):
//
//   wire::BodyReader body = answer_body(head, status);
//   <read the socket when the buffer is empty, or the last piece got nothing>
//   std::string piece;
//   take_body(body, buffer, piece, piece_room(buffer));   // (http/read_buffer.hpp)
//
// Once the body ended, the connection is reusable (reusable_after) only when the answer allows
// it and no byte past the answer was received.

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/limits.hpp"
#include "http/wire_parse.hpp"

namespace tarvo::http::detail {

// Whether a whole head is an interim answer, followed by another head.
[[nodiscard]] inline bool interim_head(unsigned status) {
  return status / 100 == 1;
}

// The body a final head announces: none for 204 and 304 (nor for 1xx); then a length, chunks,
// or everything up to the close. Chunk lines and trailers are held to limits::client_response_head.
[[nodiscard]] inline wire::BodyReader answer_body(const wire::HeadReader& head, unsigned status) {
  const wire::Framing& f = head.framing();
  if (interim_head(status) || status == 204 || status == 304) return wire::BodyReader::of_length(0);
  if (f.content_length) return wire::BodyReader::of_length(*f.content_length);
  if (f.chunked) {
    return wire::BodyReader::of_chunks(std::numeric_limits<std::uint64_t>::max(),
                                       limits::client_response_head);
  }
  return wire::BodyReader::until_close();
}

// Whether the answer lets its connection carry another request once its body ended.
[[nodiscard]] inline bool answer_keeps_alive(const wire::HeadReader& head,
                                             const wire::BodyReader& body) {
  const wire::Framing& f = head.framing();
  if (body.mode() == wire::BodyReader::Mode::until_close) return false;
  if (head.version() >= 11) return !f.close && !f.proxy_close;
  return f.keep_alive || f.proxy_keep_alive;
}

// Room for the next piece: what `buffer` holds, at most limits::plain_read_piece.
[[nodiscard]] inline std::size_t piece_room(const boost::beast::flat_buffer& buffer) {
  return std::min(buffer.size(), limits::plain_read_piece);
}

[[nodiscard]] inline bool reusable_after(const wire::BodyReader& body, bool keep_alive,
                                         const boost::beast::flat_buffer& buffer) {
  return body.done() && keep_alive && buffer.size() == 0;
}

}  // namespace tarvo::http::detail
