#pragma once
// The outbound HTTP client.
//
//   auto client = HttpClient::create();                   // once, at start-up
//   auto res = co_await client->start(request);           // returns when the head has arrived
//   while (auto piece = co_await res->body.next(); ...)   // the body, piece by piece
//
// Plain http URLs that need no proxy are fetched by the client's own HTTP/1.1 code over pooled
// keep-alive connections (plain_http.hpp); everything else, https above all, by libcurl. Both
// paths are event-driven on the event loop of the task that calls them: every event loop that
// uses the client gets its own connection pools (and curl multi handle), driven by that loop's
// reactor, so a transfer never leaves the thread that started it. `start` and the body's calls
// must therefore run on an io_context's thread, and a response must be dropped there too.
// Settings, for every request: HTTP/1.1 only; http and https only (also for redirects); up to
// limits::client_max_redirects redirects, a credential never following to another origin; idle
// pooled connections closed after limits::client_idle_time; `accept: */*`, no user-agent, no
// `Expect`; proxies from the usual environment variables (read once, at the first request); HTTPS
// verified against the trusted roots built into the program (never the system store). No time limit
// unless the request sets one.
//
// A response body is received with backpressure: once limits::client_unread_body bytes wait
// for the reader (curl) or as soon as one read's worth is in (own path), nothing more is read
// until the reader takes them. Dropping a response (or cancelling the task that awaits it)
// stops the transfer and closes its connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "http/client/outbound.hpp"
#include "http/message.hpp"

namespace tarvo::http {

namespace detail {
struct Transfer;
class PlainExchange;
}  // namespace detail

class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::shared_ptr<detail::Transfer> transfer);
  explicit ResponseBody(std::shared_ptr<detail::PlainExchange> exchange);
  ResponseBody(ResponseBody&&) noexcept = default;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  ~ResponseBody();

  // The next bytes received, as soon as there are any; an empty string once the body has
  // ended; or the error that cut the body off.
  asio::awaitable<Result<std::string, ClientError>> next();

  // The whole body; `too_large` (and the transfer stopped) once it exceeds `max_bytes`.
  asio::awaitable<Result<std::string, ClientError>> read_all(std::size_t max_bytes);

 private:
  void drop();
  std::shared_ptr<detail::Transfer> transfer_;       // fetched by curl
  std::shared_ptr<detail::PlainExchange> exchange_;  // fetched by the client's own code
};

struct OutboundResponse {
  unsigned status = 0;
  Headers headers;  // of the final response (names lower case)
  ResponseBody body;
};

class HttpClient {
 public:
  // Who fetches plain http URLs: the client's own code, or curl as for every other URL (tests
  // use this to hold both paths to the same behaviour).
  enum class PlainHttp { own, via_curl };

  // Initialises libcurl once per process; an error text when it cannot.
  static Result<HttpClient, std::string> create(PlainHttp plain_http = PlainHttp::own);

  // Parses the trusted roots built into the program (once per process; some 2 MB of memory
  // and a few milliseconds), which otherwise happens at the first TLS connection. Start-up calls
  // it when a configured URL is https, so that no request waits for the parse; an error text
  // when the roots cannot be read.
  static Result<Done, std::string> load_trusted_roots();

  // Sends the request and returns once the final response head has arrived (after redirects),
  // or the error that prevented it.
  asio::awaitable<Result<OutboundResponse, ClientError>> start(OutboundRequest request) const;

 private:
  explicit HttpClient(PlainHttp plain_http) : plain_http_(plain_http) {}
  PlainHttp plain_http_;
};

}  // namespace tarvo::http
