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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

template <std::size_t N>
boost::asio::awaitable<boost::system::error_code> write_parts(
    boost::asio::ip::tcp::socket& socket, std::array<boost::asio::const_buffer, N> parts) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  std::size_t written = socket.write_some(parts, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  if (consume_parts(parts, written) == 0) co_return boost::system::error_code{};
  auto [error, n] = co_await asio::async_write(socket, parts, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

}  // namespace tarvo::http
