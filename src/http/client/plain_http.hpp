#pragma once
// The outbound client's own HTTP/1.1 path for plain http URLs: one request on a pooled
// keep-alive connection, its response read by pulling. HttpClient uses it for every http URL
// that needs no proxy and carries no credentials, and follows redirects around it; everything
// else (https, proxies) goes through libcurl.
//
//   auto exchange = co_await plain_start(target, request, deadline);   // head has arrived
//   plain_status(*exchange); plain_take_headers(*exchange);
//   while (auto piece = co_await plain_next(exchange); piece.ok() && !piece->empty()) ...
//
// Each event loop keeps its own pool of idle connections (up to limits::client_idle_connections,
// each closed after limits::client_idle_time idle), so a connection never leaves the thread that
// uses it: the calls must run on an io_context's thread. The body is read only as the reader asks
// for it, so the unread bytes are at most one socket read (limits::plain_read_piece); dropping the
// exchange before its body ended closes its connection. A pooled connection that turns out to be
// closed before any byte of the answer arrived is replaced by a fresh one, once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "http/client/client.hpp"

namespace tarvo::http::detail {

// Where a plain http URL leads.
struct PlainTarget {
  std::string host;         // to resolve or connect to: a name or an address, no brackets
  std::uint16_t port = 80;  // port to connect to
  std::string host_header;  // the Host header: the host as written, ":port" unless 80
  std::string target;       // path and query
  std::string origin;       // "http://host:port", the pool's key
};

class PlainExchange;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Sends `request` to `target` and returns once the final response head has arrived.
// `request` must outlive the call; `io` is the event loop the calling task runs on.
asio::awaitable<Result<std::shared_ptr<PlainExchange>, ClientError>> plain_start(
    asio::io_context& io, const PlainTarget& target, const OutboundRequest& request,
    Deadline deadline);

unsigned plain_status(const PlainExchange& exchange);
Headers plain_take_headers(PlainExchange& exchange);

// The next bytes of the body; an empty string once it has ended; or the error that cut it off.
asio::awaitable<Result<std::string, ClientError>> plain_next(
    std::shared_ptr<PlainExchange> exchange);

}  // namespace tarvo::http::detail
