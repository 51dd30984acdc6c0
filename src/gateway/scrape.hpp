#pragma once
// One engine's metrics, read over the shared outbound client into a telemetry snapshot.
//
//   telemetry::Snapshot s =
//       co_await scrape(state.client(), backend.base_url, state.blocking_pool());
//
// GET {base_url without trailing "/"}/metrics, with no headers of the gateway's own, all of it
// (connect, answer, body) within telemetry::scrape_time_limit, and a body of at most
// limits::max_metrics_body bytes. It never fails as a call: no answer in time, no answer at
// all, a status outside 2xx, a body that breaks off or is too large, or a body without the
// expected series come back as the snapshot's `error`, with every number absent.
//
// Runs on a worker's event loop (the client's requirement), never blocks it: reading the
// body's numbers runs on `parse_pool`, and the scrape resumes on its loop afterwards.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "gateway/http_names.hpp"
#include "telemetry/snapshot.hpp"

namespace tarvo::gateway {

asio::awaitable<telemetry::Snapshot> scrape(HttpClient client, std::string base_url,
                                            asio::thread_pool& parse_pool);

// "404 Not Found": the status with its standard reason phrase.
std::string_view reason_phrase(unsigned status);

}  // namespace tarvo::gateway
