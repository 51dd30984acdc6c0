#pragma once
// The state every handler shares, created once at start-up and held through a shared_ptr for
// the life of the process: the admin token, the outbound client, the router, the in-memory
// lists, the capture store and the blocking pool.
//
// Each list sits with its own lock (Guarded/SharedGuarded); every accessor takes that one lock
// for one short operation, never two locks at once and never across I/O. Lists of records hold
// at most limits::record_limit entries: appending to a full list first drops the oldest.
//
//   auto state = std::make_shared<AppState>(std::move(router), client);  // reads TARVO_ADMIN_TOKEN
//   ... start-up attaches the capture store, then serves app(state) ...

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/store/capture.hpp"
#include "capture/store/capture_store.hpp"
#include "common/guarded.hpp"
#include "proxy/capture_pipeline.hpp"
#include "proxy/http_client.hpp"
#include "proxy/limits.hpp"
#include "proxy/record.hpp"
#include "router/router.hpp"

namespace tarvo::proxy {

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

  [[nodiscard]] const std::optional<std::string>& admin_token() const { return admin_token_; }
  [[nodiscard]] const HttpClient& client() const { return client_; }

  // Decisions and listings: router().lock_shared(); phase changes: router().lock().
  SharedGuarded<router::Router>& router() { return router_; }
  const SharedGuarded<router::Router>& router() const { return router_; }

  // Request records (the "request complete" event is logged under the lock).
  void record(Record record);
  [[nodiscard]] std::vector<Record> records() const;

  // Mirror records (record_mirror, mirrors) join here, beside `records_`, with their own lock.
  // Phase transitions (record_transition, transitions) join here too, unbounded.

  // Capture (src/proxy/capture_pipeline.cpp). Start-up attaches the opened store before
  // serving; without one, capture is off. `capture` hands a finished exchange to the pipeline
  // and returns at once (nothing happens when capture is off); see CapturePipeline.
  void attach_capture(std::shared_ptr<capture::CaptureStore> store);
  [[nodiscard]] bool capturing() const { return capture_.has_value(); }
  void capture(capture::Capture capture);

  // For blocking work (file appends, child processes): never run it on a worker thread.
  asio::thread_pool& blocking_pool() { return *blocking_; }

 private:
  std::optional<std::string> admin_token_;
  HttpClient client_;
  SharedGuarded<router::Router> router_;
  Guarded<std::deque<Record>> records_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::optional<CapturePipeline> capture_;  // appends on blocking_
};

// TARVO_ADMIN_TOKEN: none when unset or empty.
std::optional<std::string> admin_token_from_env();

}  // namespace tarvo::proxy
