#include "gateway/scrape.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <utility>

#include "common/limits.hpp"

namespace tarvo::proxy {

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  return http::obsolete_reason(http::int_to_status(status));
}

// g++ 12 warns that the frame of the parse task awaited below is freed by a mismatched operator
// delete. Asio allocates and frees every awaitable frame with its own pair, and the gateway
// runs clean under valgrind's mismatch checks: the warning is false here, and only here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
    // with the snapshot. Task and operation are named first: g++ 12 mishandles temporaries
    // with destructors inside a co_await expression.
    auto read_body = [url, text = std::move(*body)]() -> asio::awaitable<telemetry::Snapshot> {
      co_return telemetry::from_body(url, text);
    };
    auto on_pool = asio::co_spawn(parse_pool, std::move(read_body), asio::use_awaitable);
    co_return co_await std::move(on_pool);
  } catch (const std::exception& e) {
    // Nothing above is expected to throw but allocation; a scrape still never fails the call.
    co_return telemetry::failed(telemetry::unreachable_error(url, e.what()));
  }
}
#pragma GCC diagnostic pop

}  // namespace tarvo::proxy
