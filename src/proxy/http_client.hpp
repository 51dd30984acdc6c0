#pragma once
// The outbound HTTP client: the one place that talks to libcurl.
//
//   auto client = HttpClient::create();                   // once, at start-up
//   auto res = co_await client->start(request);           // returns when the head has arrived
//   while (auto piece = co_await res->body.next(); ...)   // the body, piece by piece
//
// Every event loop that uses the client gets its own curl multi handle (its connection pool),
// driven by that loop's reactor: a transfer never leaves the thread that started it. `start`
// and the body's calls must therefore run on an io_context's thread, and a response must be
// dropped there too. Settings, for every request: HTTP/1.1 only; http and https only (also
// for redirects); up to 10 redirects, a credential never following to another host; idle
// pooled connections closed after 90 s; `accept: */*`, no user-agent, no `Expect`; proxies
// from the usual environment variables; HTTPS verified against the trusted roots built into
// the program (never the system store). No time limit unless the request sets one.
//
// A response body is received with backpressure: once limits::client_unread_body bytes wait
// for the reader, the transfer pauses until the reader takes them. Dropping a response (or
// cancelling the task that awaits it) stops the transfer and closes its connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "proxy/http_message.hpp"

namespace tarvo::proxy {

struct ClientError {
  enum class Kind {
    failed,     // no answer, or the body broke off
    timed_out,  // the request's time limit passed
    too_large,  // the body exceeded the reader's cap
  };
  Kind kind = Kind::failed;
  std::string message;
};

struct OutboundRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;   // sent after the client's own defaults; an empty value is sent empty
  std::string body;  // sent with POST
  // Covers connecting, sending, waiting and reading the whole body.
  std::optional<std::chrono::milliseconds> time_limit;
};

namespace detail {
struct Transfer;
}

class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::shared_ptr<detail::Transfer> transfer);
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
  std::shared_ptr<detail::Transfer> transfer_;
};

struct OutboundResponse {
  unsigned status = 0;
  Headers headers;  // of the final response (names lower case)
  ResponseBody body;
};

class HttpClient {
 public:
  // Initialises libcurl once per process; an error text when it cannot.
  static Result<HttpClient, std::string> create();

  // Sends the request and returns once the final response head has arrived (after redirects),
  // or the error that prevented it.
  asio::awaitable<Result<OutboundResponse, ClientError>> start(OutboundRequest request) const;

 private:
  HttpClient() = default;
};

}  // namespace tarvo::proxy
