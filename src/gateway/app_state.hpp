#pragma once
// The state every handler shares, created once at start-up and held through a shared_ptr for
// the life of the process, as a set of services:
//
//   client()         the outbound client
//   router()         phases and routing decisions (owned here, lent to the control surface)
//   control()        the control surface: admin token, phase history
//   record/records   request records
//   mirrors()        mirror bounds, slots, loop and records
//   scorer()         agreement of the candidate's answers with the served ones
//   capture          the capture pipeline, when a store is attached
//   blocking_pool()  threads for blocking work, below the workers' priority
//
// Each list sits with its own lock (Guarded/SharedGuarded, or a lock per thread in a RecordLog);
// every accessor takes one lock for one short operation, never two locks at once and never
// across I/O. Lists of records keep the newest limits::record_limit entries.
//
//   auto state = std::make_shared<AppState>(std::move(router), client);  // reads TARVO_ADMIN_TOKEN
//   ... start-up attaches the capture store, then serves app(state) ...

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/pipeline.hpp"
#include "capture/store/capture.hpp"
#include "capture/store/capture_store.hpp"
#include "common/guarded.hpp"
#include "common/limits.hpp"
#include "control/control_surface.hpp"
#include "gateway/forward.hpp"
#include "gateway/gateway_metrics.hpp"
#include "gateway/http_names.hpp"
#include "gateway/mirror.hpp"
#include "gateway/record.hpp"
#include "gateway/record_log.hpp"
#include "gateway/scorer.hpp"
#include "gateway/single_flight.hpp"
#include "http/server.hpp"
#include "router/router.hpp"

namespace tarvo::gateway {

class AppState {
 public:
  static constexpr std::size_t record_limit = limits::record_limit;

  // Empty lists, no capture store; the admin token is TARVO_ADMIN_TOKEN as it is now (unset or
  // empty: none).
  AppState(router::Router router, HttpClient client);
  // The same with an explicit token (tests).
  AppState(router::Router router, HttpClient client, std::optional<std::string> admin_token);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  [[nodiscard]] const HttpClient& client() const { return client_; }

  // Decisions and listings: router().lock_shared(); phase changes: router().lock().
  SharedGuarded<router::Router>& router() { return router_; }
  const SharedGuarded<router::Router>& router() const { return router_; }

  control::ControlSurface& control() { return control_; }
  const control::ControlSurface& control() const { return control_; }

  // Request records (the "request complete" event is logged as each is appended).
  void record(Record record);
  [[nodiscard]] std::vector<Record> records() const;

  // What the candidate is sent as its credential (set at start-up, before serving; none until
  // then), and the `authorization` a request to `backend` carries.
  void set_candidate_auth(CandidateAuth auth) { candidate_auth_ = std::move(auth); }
  [[nodiscard]] const CandidateAuth& candidate_auth() const { return candidate_auth_; }
  [[nodiscard]] std::optional<std::string> authorization_for(const router::Backend& backend,
                                                             const Headers& headers) const {
    return outbound_authorization(backend, headers, candidate_auth_);
  }

  Mirrors& mirrors() { return mirrors_; }
  const Mirrors& mirrors() const { return mirrors_; }

  Scorer& scorer() { return scorer_; }

  // Capture. Start-up attaches the opened store before serving; without one, capture is off.
  // `capture` hands a finished exchange to the pipeline and returns at once (nothing happens
  // when capture is off); see CapturePipeline, also for `whole_answer`.
  void attach_capture(std::shared_ptr<capture::CaptureStore> store);
  [[nodiscard]] bool capturing() const { return capture_.has_value(); }
  void capture(capture::Capture capture, std::optional<std::string> whole_answer = std::nullopt);

  // Counts for GET /metrics: requests (bumped by `record` and by answers that leave no record),
  // and the server's connection counts (handed to the server at start-up). The capture backlog
  // is the pipeline's (0 when capture is off).
  GatewayMetrics& metrics() { return metrics_; }
  const GatewayMetrics& metrics() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<http::ServerCounters>& server_counters() const {
    return server_counters_;
  }
  [[nodiscard]] std::size_t capture_backlog() const { return capture_ ? capture_->backlog() : 0; }

  // The engine telemetry round in flight, shared by concurrent GET /metrics/engine calls.
  SingleFlight<std::string>& engine_rounds() { return engine_rounds_; }

  // For blocking work (file appends, child processes): never run it on a worker thread.
  asio::thread_pool& blocking_pool() { return *blocking_; }

 private:
  HttpClient client_;
  SharedGuarded<router::Router> router_;
  control::ControlSurface control_;
  RecordLog<Record> records_{record_limit};
  Mirrors mirrors_;
  Scorer scorer_;
  CandidateAuth candidate_auth_;
  SingleFlight<std::string> engine_rounds_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::optional<capture::CapturePipeline> capture_;  // appends on blocking_
  GatewayMetrics metrics_;
  std::shared_ptr<http::ServerCounters> server_counters_ = std::make_shared<http::ServerCounters>();
};

// TARVO_ADMIN_TOKEN: none when unset or empty.
std::optional<std::string> admin_token_from_env();

}  // namespace tarvo::gateway
