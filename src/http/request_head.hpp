#pragma once
// The server's rules for reading a request, apart from its sockets: a head parsed out of what a
// connection's buffer holds, the answer to a request that cannot be read, and the heads refused
// because their body framing or target host is ambiguous. The server calls these in this order:
//
//   wire::HeadReader::request(...)        // after each read, to a whole head
//   head_refusal(parse)                   // a head that failed: 431 or 400
//   ambiguous_head(head)                  // refused with 400
//   keeps_alive(head)                     // whether another request may follow on the connection
//   body_too_large(head)                  // a body that is read: its length announced past the cap
//   take_body(reader, buffer, body)       // (read_buffer.hpp) after each read, for the body
//   body_refusal(parse)                   // a body that failed: 413 or 400

#include <cstdint>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "http/read_buffer.hpp"
#include "http/wire_parse.hpp"

namespace tarvo::http {

// The status that answers a head that failed: 431 for one past limits::max_request_head, 400
// for one that does not parse.
inline unsigned head_refusal(wire::Parse failed) {
  return failed == wire::Parse::too_long ? 431 : 400;
}

// The same for a body: 413 past limits::max_request_body.
inline unsigned body_refusal(wire::Parse failed) {
  return failed == wire::Parse::too_long ? 413 : 400;
}

// A head whose body framing or target host is ambiguous (RFC 9112 sections 3.2 and 6.3): a
// transfer coding that does not end in chunked leaves the body's end unknown, and a missing or
// repeated host leaves the target unclear. Such a request is refused and its connection closed,
// so nothing after its head is ever read as a request of its own.
inline bool ambiguous_head(const wire::HeadReader& head) {
  const wire::Framing& f = head.framing();
  if (f.transfer_encoding && !f.chunked) return true;
  return f.hosts > 1 || (f.hosts == 0 && head.version() >= 11);
}

// Whether the head announces a body longer than limits::max_request_body (a chunked body is
// held to the cap as it is read).
inline bool body_too_large(const wire::HeadReader& head) {
  const auto& length = head.framing().content_length;
  return length && *length > limits::max_request_body;
}

// Whether a body follows the head.
inline bool has_body(const wire::HeadReader& head) {
  const wire::Framing& f = head.framing();
  return f.chunked || (f.content_length && *f.content_length > 0);
}

// Whether the connection may carry another request after this one: "close" in any connection
// field ends it, and an HTTP/1.0 one needs "keep-alive". An HTTP/1.0 request with a transfer
// coding is read as its head says, but its framing cannot be trusted (RFC 9112 section 6.1):
// nothing after it is read as a request.
inline bool keeps_alive(const wire::HeadReader& head) {
  const wire::Framing& f = head.framing();
  if (head.version() < 11) return f.keep_alive && !f.close && !f.transfer_encoding;
  return !f.close;
}

inline bool expects_continue(const wire::HeadReader& head) {
  return head.framing().expect_continue;
}

// The reader of the body a head announces: a chunked one held to limits::max_request_body, its
// chunk lines and trailers to limits::max_request_head.
inline wire::BodyReader request_body(const wire::HeadReader& head) {
  const wire::Framing& f = head.framing();
  if (f.chunked) return wire::BodyReader::of_chunks(limits::max_request_body, limits::max_request_head);
  return wire::BodyReader::of_length(f.content_length.value_or(0));
}

}  // namespace tarvo::http
