/*
 * Fetches a backend's metrics page over HTTP and reports success and failure alike as a telemetry
 * snapshot. The first step to go wrong (head, status or body) picks the error text.
 */
#include "proxy/scrape.hpp"

#include <boost/beast/http/status.hpp>
#include <exception>

#include "proxy/limits.hpp"

namespace tarvo::proxy {

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  return http::obsolete_reason(http::int_to_status(status));
}

// Both arguments are taken by value so the coroutine owns them while it is suspended.
asio::awaitable<telemetry::Snapshot> scrape(HttpClient client, std::string base_url) {
  const std::string url = telemetry::metrics_url(base_url);
  try {
    OutboundRequest request;
    request.method = "GET";
    request.url = url;
    request.time_limit = telemetry::scrape_time_limit;
    auto response = co_await client.start(std::move(request));
    if (!response.ok()) {
      const ClientError& e = response.error();
      if (e.kind == ClientError::Kind::timed_out)
        co_return telemetry::failed(telemetry::timeout_error(url));
      co_return telemetry::failed(telemetry::unreachable_error(url, e.message));
    }
    const unsigned status = response->status;
    if (status < 200 || status > 299) {
      // The body is not read: dropping the response stops the transfer.
      co_return telemetry::failed(telemetry::status_error(url, status, reason_phrase(status)));
    }
    // The request's time limit still runs during this read, but a timeout here is reported as
    // unreadable, as is a body over the cap.
    auto body = co_await response->body.read_all(limits::max_metrics_body);
    if (!body.ok())
      co_return telemetry::failed(telemetry::unreadable_error(url, body.error().message));
    co_return telemetry::from_body(url, *body);
  } catch (const std::exception& e) {
    // Nothing above is expected to throw but allocation; a scrape still never fails the call.
    co_return telemetry::failed(telemetry::unreachable_error(url, e.what()));
  }
}

}  // namespace tarvo::proxy
