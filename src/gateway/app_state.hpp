#pragma once
// The state every handler shares, created once at start-up and held through a shared_ptr for
// the life of the process: the admin token, the outbound client, the router, the in-memory
// lists, the capture store and the blocking pool.
//
// Each list sits with its own lock (Guarded/SharedGuarded, or a lock per thread in a RecordLog);
// every accessor takes one lock for one short operation, never two locks at once and never
// across I/O. Lists of records keep the newest limits::record_limit entries.
//
//   auto state = std::make_shared<AppState>(std::move(router), client);  // reads TARVO_ADMIN_TOKEN
//   ... start-up attaches the capture store, then serves app(state) ...

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/store/capture.hpp"
#include "capture/store/capture_store.hpp"
#include "common/guarded.hpp"
#include "control/transition.hpp"
#include "capture/pipeline.hpp"
#include "http/client/client.hpp"
#include "common/limits.hpp"
#include "gateway/mirror_record.hpp"
#include "gateway/record.hpp"
#include "gateway/record_log.hpp"
#include "router/router.hpp"

namespace tarvo::proxy {

class BackgroundLoop;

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

  // Request records (the "request complete" event is logged as each is appended).
  void record(Record record);
  [[nodiscard]] std::vector<Record> records() const;

  // Mirror records, bounded like request records ("mirror complete" is logged as each is
  // appended).
  void record_mirror(MirrorRecord record);
  [[nodiscard]] std::vector<MirrorRecord> mirrors() const;

  // How far one mirror may go. Production keeps the limits; tests lower them before serving.
  struct MirrorBounds {
    std::chrono::milliseconds deadline = limits::mirror_deadline;
    std::size_t max_in_flight = limits::mirrors_in_flight;
  };
  void set_mirror_bounds(MirrorBounds bounds) { mirror_bounds_ = bounds; }
  [[nodiscard]] const MirrorBounds& mirror_bounds() const { return mirror_bounds_; }
  // Where mirror tasks run: the background loop once serving starts (set before the first
  // request; the workers own it). Without one (until then, in tests that set none, and once the
  // workers are gone), mirror_loop() is null and a mirror runs on the loop of its request.
  void set_mirror_loop(std::weak_ptr<BackgroundLoop> loop) { mirror_loop_ = std::move(loop); }
  [[nodiscard]] std::shared_ptr<BackgroundLoop> mirror_loop() const { return mirror_loop_.lock(); }
  // Takes one of the mirror_bounds().max_in_flight slots; false when all are taken. Every
  // slot taken is given back with release_mirror_slot when its mirror has ended.
  [[nodiscard]] bool acquire_mirror_slot();
  void release_mirror_slot();

  // Phase transitions, oldest first, never trimmed.
  void record_transition(control::Transition transition);
  [[nodiscard]] std::vector<control::Transition> transitions() const;

  // Capture (src/proxy/capture_pipeline.cpp). Start-up attaches the opened store before
  // serving; without one, capture is off. `capture` hands a finished exchange to the pipeline
  // and returns at once (nothing happens when capture is off); see CapturePipeline, also for
  // `whole_answer`.
  void attach_capture(std::shared_ptr<capture::CaptureStore> store);
  [[nodiscard]] bool capturing() const { return capture_.has_value(); }
  void capture(capture::Capture capture, std::optional<std::string> whole_answer = std::nullopt);

  // For blocking work (file appends, child processes): never run it on a worker thread. Its
  // threads run below the workers' priority.
  asio::thread_pool& blocking_pool() { return *blocking_; }

 private:
  std::optional<std::string> admin_token_;
  HttpClient client_;
  SharedGuarded<router::Router> router_;
  RecordLog<Record> records_{record_limit};
  RecordLog<MirrorRecord> mirrors_{record_limit};
  MirrorBounds mirror_bounds_;
  std::weak_ptr<BackgroundLoop> mirror_loop_;
  std::atomic<std::size_t> mirrors_in_flight_{0};
  Guarded<std::vector<control::Transition>> transitions_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::optional<CapturePipeline> capture_;  // appends on blocking_
};

// TARVO_ADMIN_TOKEN: none when unset or empty.
std::optional<std::string> admin_token_from_env();

}  // namespace tarvo::proxy
