#include "gateway/engine_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "gateway/scrape.hpp"
#include "gateway/single_flight.hpp"
#include "runtime/blocking.hpp"
#include "telemetry/engine_report.hpp"

namespace tarvo::gateway {
namespace {

// Every target's snapshot, paired with its name, in target order whatever order they end in.
asio::awaitable<std::vector<std::pair<std::string, telemetry::Snapshot>>> scrape_all(
    const HttpClient& client, asio::thread_pool& parse_pool, const telemetry::Targets& targets) {
  auto ex = co_await asio::this_coro::executor;
  using ScrapeOp = decltype(asio::co_spawn(ex, scrape(client, {}, parse_pool), asio::deferred));
  std::vector<ScrapeOp> ops;
  ops.reserve(targets.size());
  for (const auto& [name, base_url] : targets) {
    ops.push_back(asio::co_spawn(ex, scrape(client, base_url, parse_pool), asio::deferred));
  }
  // The result vectors are indexed by operation, not by completion order.
  auto [order, failures, snapshots] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::vector<std::pair<std::string, telemetry::Snapshot>> scraped;
  scraped.reserve(targets.size());
  std::size_t i = 0;
  for (const auto& [name, base_url] : targets) {
    telemetry::Snapshot snapshot = std::move(snapshots[i]);
    if (failures[i]) {
      // scrape turns every failure it knows into its error text; this is what escaped it.
      snapshot = telemetry::failed(
          telemetry::unreachable_error(telemetry::metrics_url(base_url), "the scrape task failed"));
    }
    scraped.emplace_back(name, std::move(snapshot));
    ++i;
  }
  co_return scraped;
}

// The probe on a blocking worker; the request task only waits for its result.
asio::awaitable<host::Support> probe_on(asio::thread_pool& pool, HostProbe probe) {
  try {
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
    auto on_pool = runtime::run_blocking(pool, std::move(probe));
    co_return co_await std::move(on_pool);
  } catch (...) {
    // The probe itself never fails; this is its task ending abnormally or being cancelled.
  }
  co_return host::Unavailable{"host probe task failed"};
}

// One round: scrapes, probe, system figures, the document.
asio::awaitable<std::string> engine_round(std::shared_ptr<AppState> state, HostProbe probe) {
  // The lock is held for this one copy and released before anything waits.
  const telemetry::Targets targets = telemetry::telemetry_targets(*state->router().lock_shared());
  auto scraped = co_await scrape_all(state->client(), state->blocking_pool(), targets);
  host::Support support = co_await probe_on(state->blocking_pool(), std::move(probe));
  const telemetry::SystemFigures system = telemetry::read_system_figures();
  const telemetry::EngineReport report =
      telemetry::assemble(std::move(scraped), std::move(support), system);
  co_return telemetry::to_body(report);
}

}  // namespace

asio::awaitable<Response> engine_telemetry(std::shared_ptr<AppState> state, HostProbe probe) {
  // A round's completion holds the shared state it needs, so the state outlives its rounds.
  SingleFlight<std::string>& rounds = state->engine_rounds();
  auto start = [state, probe = std::move(probe)]() mutable {
    return engine_round(std::move(state), std::move(probe));
  };
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto joined = rounds.join(std::move(start), "engine telemetry round failed");
  auto body = co_await std::move(joined);
  if (!body) {
    co_return Response::text(500, "application/json",
                             json_error_body("engine telemetry failed", "internal"));
  }
  co_return Response::text(200, "application/json", std::move(*body));
}

}  // namespace tarvo::gateway
