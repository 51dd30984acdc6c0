#pragma once
// A connection's receive buffer, sized to what is in flight rather than to the largest case.
// It starts at limits::read_buffer_first bytes, enough for a usual request or a stream's next
// frames; a read that fills all the space it was offered grows it to the connection's cap at
// once, so a large body still takes few reads; and it is given back whole while it holds
// nothing and the connection waits for something other than its own socket (a handler, a
// stream being relayed, a turn in the pool), so thousands of waiting connections hold no
// buffers at all.
//
//   auto space = read_space(buffer, cap);   // before each read
//   n = <read the socket into space>;
//   read_done(buffer, space.size(), n, cap);   // commits the n bytes
//   release_if_empty(buffer);               // before a wait that does not read

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "http/wire_parse.hpp"

namespace tarvo::http {

// Space for the next read: what the buffer has free, at least the first size, at most `cap`.
inline boost::asio::mutable_buffer read_space(boost::beast::flat_buffer& buffer, std::size_t cap) {
  if (buffer.capacity() < limits::read_buffer_first) buffer.reserve(limits::read_buffer_first);
  return buffer.prepare(boost::beast::read_size(buffer, cap));
}

// Commits a read of `got` bytes into an offer of `offered`; a full offer grows the buffer to
// `cap` for the next read.
inline void read_done(boost::beast::flat_buffer& buffer, std::size_t offered, std::size_t got,
                      std::size_t cap) {
  buffer.commit(got);
  if (got == offered && buffer.capacity() < cap) buffer.reserve(cap);
}

// Frees an empty buffer; the next read_space allocates the first size again.
inline void release_if_empty(boost::beast::flat_buffer& buffer) {
  if (buffer.size() == 0 && buffer.capacity() > 0) buffer.shrink_to_fit();
}

// The bytes a connection's buffer holds.
inline std::string_view buffered(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Takes the body bytes `buffer` holds into `body`, at most `room` of them; consumes what was read.
inline wire::Parse take_body(wire::BodyReader& reader, boost::beast::flat_buffer& buffer,
                             std::string& body, std::size_t room = SIZE_MAX) {
  const std::string_view bytes = buffered(buffer);
  const char* p = bytes.data();
  const wire::Parse r = reader.take(p, bytes.data() + bytes.size(), room, body);
  buffer.consume(static_cast<std::size_t>(p - bytes.data()));
  return r;
}

}  // namespace tarvo::http
