#pragma once
// Writing to a TCP socket without a needless trip through the event loop: what the socket takes
// at once is written right away, and only a remainder waits for the socket to drain. An awaited
// write that completes at once would otherwise still be resumed through the loop, which costs
// the loop a turn (and a poll of the reactor) for every write.
//
// The socket must have been put in non-blocking mode (`socket.non_blocking(true)`) once, so the
// first attempt never blocks the thread.

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace tarvo::http {

// Moves `parts` past the first `written` bytes; returns how many bytes are left.
template <std::size_t N>
std::size_t consume_parts(std::array<boost::asio::const_buffer, N>& parts, std::size_t written) {
  std::size_t left = 0;
  for (auto& part : parts) {
    const std::size_t done = std::min(written, part.size());
    part += done;
    written -= done;
    left += part.size();
  }
  return left;
}

// Writes what the socket takes at once. True when nothing is left to wait for: every byte went,
// or the write failed (`ec` says so); false leaves the rest in `parts` for an awaited write. Not
// a coroutine, so a write that completes at once costs no coroutine frame either.
template <std::size_t N>
bool write_now(boost::asio::ip::tcp::socket& socket, std::array<boost::asio::const_buffer, N>& parts,
               boost::system::error_code& ec) {
  namespace asio = boost::asio;
  std::size_t written = socket.write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  } else if (ec) {
    return true;
  }
  return consume_parts(parts, written) == 0;
}

}  // namespace tarvo::http
