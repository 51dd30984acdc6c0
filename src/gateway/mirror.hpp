#pragma once
// Mirroring: a copy of a client's request sent to the mirror backend (the candidate) by a task
// of its own, whose answer is read to its end, metered and kept as a MirrorRecord. Nothing of
// a mirror reaches the client or delays its answer, and the mirror goes on if the client leaves.
//
//   chat_completions, before it forwards:
//     dispatch_mirror(co_await asio::this_coro::executor, state, *decision.mirror, document,
//                     request.body, request.headers, facts.model);
//
// Each mirror is bounded (Mirrors::bounds): one that runs past its deadline is stopped,
// keeping its status and what was metered, with an error saying so; and while the cap of
// mirrors in flight is reached a copy is not sent at all, leaving a record that says it was shed.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "gateway/http_names.hpp"
#include "gateway/mirror_record.hpp"
#include "gateway/record_log.hpp"
#include "metrics/counters.hpp"
#include "router/backend.hpp"
#include "runtime/background_loop.hpp"
#include "score/scoreboard.hpp"

namespace tarvo::gateway {

class AppState;

// The mirrors' own state: their bounds, the loop they run on, the slots in flight and their
// records (bounded like request records; "mirror complete" is logged as each is appended).
class Mirrors {
 public:
  // How far one mirror may go. Production keeps the limits; tests lower them before serving.
  struct Bounds {
    std::chrono::milliseconds deadline = limits::mirror_deadline;
    std::size_t max_in_flight = limits::mirrors_in_flight;
  };
  void set_bounds(Bounds bounds) { bounds_ = bounds; }
  [[nodiscard]] const Bounds& bounds() const { return bounds_; }

  // Where mirror tasks run: the background loop once serving starts (set before the first
  // request; the workers own it). Without one (until then, in tests that set none, and once the
  // workers are gone), loop() is null and a mirror runs on the loop of its request.
  void set_loop(std::weak_ptr<runtime::BackgroundLoop> loop) { loop_ = std::move(loop); }
  [[nodiscard]] std::shared_ptr<runtime::BackgroundLoop> loop() const { return loop_.lock(); }

  // Takes one of the bounds().max_in_flight slots; false when all are taken. Every slot taken
  // is given back with release_slot when its mirror has ended.
  [[nodiscard]] bool acquire_slot();
  void release_slot();
  // Mirrors in flight now (a clean stop waits for them to end).
  [[nodiscard]] std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

  void record(MirrorRecord record);
  [[nodiscard]] std::vector<MirrorRecord> list() const;

  // Mirrors ended since start, by outcome (each record appended counts once).
  enum class Outcome : std::uint8_t { ok, failed, deadline, shed };
  static constexpr std::size_t outcome_count = 4;
  [[nodiscard]] std::uint64_t ended(Outcome outcome) const { return outcomes_.sum(static_cast<std::size_t>(outcome)); }
  // ok: answered 2xx and read to its end; deadline: stopped at the deadline; shed: not sent at
  // the cap; failed: anything else.
  [[nodiscard]] static Outcome outcome_of(const MirrorRecord& record);

 private:
  Bounds bounds_;
  std::weak_ptr<runtime::BackgroundLoop> loop_;
  std::atomic<std::size_t> in_flight_{0};
  RecordLog<MirrorRecord> records_{limits::record_limit};
  metrics::Counters outcomes_{outcome_count};
};

// Starts the mirror task on the mirrors' loop (the background loop) or, when it has none,
// on `executor` (the request's own worker), and returns at once; cannot fail. Copies what the
// task needs: the document only when `backend` has a model override (nothing else reads it),
// the `authorization` AppState chooses for `backend` from the headers, the body bytes and the
// client's model name as records keep it (kept_client_string).
// With a `ticket`, the mirror's answer (or its failure, a shed copy included) goes to the
// scorer under it when the mirror ends.
void dispatch_mirror(const asio::any_io_executor& executor, std::shared_ptr<AppState> state,
                     router::Backend backend, const nlohmann::json& document, std::string body,
                     const Headers& headers, std::string model,
                     std::shared_ptr<score::PairTicket> ticket = nullptr);

// GET /metrics/mirrors: every mirror record, oldest first.
Response mirror_records(const Mirrors& mirrors);

}  // namespace tarvo::gateway
