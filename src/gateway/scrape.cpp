#include "gateway/scrape.hpp"

#include <boost/beast/http/status.hpp>
#include <exception>
#include <utility>

#include "common/limits.hpp"
#include "runtime/blocking.hpp"

namespace tarvo::gateway {

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  return http::obsolete_reason(http::int_to_status(status));
}

asio::awaitable<telemetry::Snapshot> scrape(HttpClient client, std::string base_url,
                                            asio::thread_pool& parse_pool) {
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
    auto body = co_await response->body.read_all(limits::max_metrics_body);
    if (!body.ok())
      co_return telemetry::failed(telemetry::unreadable_error(url, body.error().message));
    // A body near the cap takes a hundred milliseconds and more to read through, which would
    // stall every connection of this loop: it is read on the pool, and the scrape resumes here
    // with the snapshot. The task is named first: g++ 12 destroys a temporary with a destructor
    // inside a co_await expression twice.
    auto read_body = runtime::run_blocking(
        parse_pool, [url, text = std::move(*body)] { return telemetry::from_body(url, text); });
    co_return co_await std::move(read_body);
  } catch (const std::exception& e) {
    // Nothing above is expected to throw but allocation; a scrape still never fails the call.
    co_return telemetry::failed(telemetry::unreachable_error(url, e.what()));
  }
}

}  // namespace tarvo::gateway
