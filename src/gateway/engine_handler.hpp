#pragma once
// GET /metrics/engine: every backend's engine telemetry beside the host's, as one JSON document.
//
// One call, in order: copy the targets under the router's shared lock; scrape them all at once
// (each bounded by telemetry::scrape_time_limit), results kept in target order; then run the GPU
// probe on the blocking pool ("host probe task failed" when that task ends abnormally); read the
// system figures; answer 200 with the document (engine_report). Calls that come while a round
// is in flight share it instead of starting their own scrapes and nvidia-smi (one round in
// flight per process); nothing is kept once a round has ended. Nothing fails the call:
// unreadable engines and hosts show up as error texts and nulls.
//
// Runs on a worker's event loop and never blocks it: the probe's wait for nvidia-smi runs on
// AppState::blocking_pool, the scrapes on the loop's own outbound client, and the reading of
// each scraped body on the blocking pool too.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "gateway/app_state.hpp"
#include "gateway/http_names.hpp"
#include "host/probe.hpp"

namespace tarvo::gateway {

// The blocking host probe; tests put a failing one in its place.
using HostProbe = std::function<host::Support()>;

asio::awaitable<Response> engine_telemetry(std::shared_ptr<AppState> state,
                                           HostProbe probe = host::probe);

}  // namespace tarvo::gateway
