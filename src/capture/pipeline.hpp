#pragma once
// The capture pipeline: takes each finished exchange off the request path and has the capture
// store redact, seal and append it on the blocking pool, then logs the outcome.
//
//   CapturePipeline pipeline(store, blocking_pool.get_executor());  // start-up, capture on
//   pipeline.submit(std::move(capture));                            // per exchange, at once
//
// `submit` never blocks and never fails; what happens to the capture is only logged, with
// target tarvo_gateway::proxy:
//   DEBUG "capture stored"       redacted=<replacements in this capture>
//   WARN  "capture not stored"   error=<the store's error, or the backlog being full>
//   WARN  "capture task failed"  error=<what ended the append abnormally, or the pool shutting
//                                down before it ran>
//
// Captures are appended in batches: the first capture of an idle pipeline starts a job after
// `Caps::linger`, and that job appends every capture that has arrived by then, in hand-over
// order (one pool wake-up per batch instead of one per capture, which costs far more than an
// append of a small capture), sealing each and writing their frames together, up to
// limits::capture_write_bytes per write (should a write fail, every capture in it is reported
// not stored, and none of its frames stays in the log). A second job joins only once
// limits::capture_batch captures wait; at most `Caps::jobs` run at once (fewer than the pool's
// threads, so a stalled disk always leaves threads for other blocking work). Waiting and
// running captures together are bounded by `Caps::captures` and by an estimate of the memory
// they hold, `Caps::bytes`; a capture past either cap is dropped at once with "capture not
// stored", so a slow disk never exhausts memory. An empty backlog accepts any one capture, however
// large. Handing over takes no lock that a job holds (the jobs run below the workers' priority): a
// compare-and-swap and counters.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capture/store/capture.hpp"
#include "capture/store/capture_store.hpp"
#include "common/limits.hpp"
#include "meter/meter.hpp"

namespace tarvo::capture {

namespace asio = boost::asio;

class CapturePipeline {
 public:
  struct Caps {
    std::size_t captures = limits::capture_backlog;
    std::size_t bytes = limits::capture_backlog_bytes;
    std::size_t jobs = limits::capture_jobs;
    std::chrono::milliseconds linger = limits::capture_linger;  // 0: start at once
  };

  // Appends go to `store` on `pool`, which must outlive every capture handed over (join the
  // pool before it goes away: queued captures are then still written).
  CapturePipeline(std::shared_ptr<CaptureStore> store, asio::thread_pool::executor_type pool,
                  Caps caps);
  CapturePipeline(std::shared_ptr<CaptureStore> store, asio::thread_pool::executor_type pool)
      : CapturePipeline(std::move(store), pool, Caps{}) {}

  // Hands one capture over and returns at once. With `whole_answer` (a whole answer's bytes),
  // the capture's response and tool calls are read from it on the pool, not by the caller.
  void submit(Capture capture, std::optional<std::string> whole_answer = std::nullopt);

  // Captures handed over and not yet appended (or dropped) now.
  [[nodiscard]] std::size_t backlog() const noexcept;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// What a capture is charged against the backlog's byte cap: its texts and an estimate of the
// memory of its two JSON trees (found without recursion).
[[nodiscard]] std::size_t capture_weight(const Capture& capture);

// Captures stored and not stored since the process started, by every pipeline and including
// those dropped before they reached one (each "capture not stored" or "capture task failed").
struct CaptureOutcomes {
  std::uint64_t stored = 0;
  std::uint64_t not_stored = 0;
};
[[nodiscard]] CaptureOutcomes capture_outcomes() noexcept;

// The WARN "capture not stored" with `error`, for a capture dropped before it reached the
// pipeline.
void log_capture_not_stored(std::string_view error);

// The capture's token counts from a meter's result: both counts when reported, both absent
// when not.
void set_token_counts(Capture& capture, const meter::Metered& metered);

}  // namespace tarvo::capture
