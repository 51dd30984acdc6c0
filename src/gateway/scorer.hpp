#pragma once
// Scoring of mirrored requests, off the request path: both halves of a mirrored request (the
// served answer, the candidate's) are handed over as they finish and read, paired, compared and
// counted on a thread of the scorer's own that runs only when the cores are otherwise idle.
//
//   chat_completions, when it mirrors:  ticket = scorer.ticket(model, cluster, streaming)
//   each side, when its answer ends:    scorer.submit(RawHalf{ticket, side, ok, raw, duration})
//   GET /metrics/agreement:             scorer.body()  (on the blocking pool: it takes a lock)
//
// `submit` never blocks and takes no lock: a compare-and-swap hands the half to the thread
// (started with the first half), which takes what was handed over every 20 ms, and sleeps
// without waking once nothing came for about a second (the next half wakes it). Halves handed over and not yet read are bounded by
// limits::scoring_queue and limits::scoring_queue_bytes; past either the half is dropped, its
// pair counts as unscored once, and its other half is let go when it comes. A request that is
// not mirrored never reaches the scorer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/limits.hpp"
#include "gateway/http_names.hpp"
#include "score/scoreboard.hpp"

namespace tarvo::gateway {

class Scorer {
 public:
  // Production keeps the limits; tests lower them before the first half.
  struct Caps {
    std::size_t halves = limits::scoring_queue;
    std::size_t bytes = limits::scoring_queue_bytes;
    // Empty takes in a row after which the thread sleeps until the next half (about a second).
    std::size_t idle_takes = 50;
  };

  Scorer();
  ~Scorer();  // stops the thread; halves not read by then are dropped
  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  void set_caps(Caps caps);

  // A new mirrored request's ticket; `model` and `cluster` as records keep them.
  std::shared_ptr<score::PairTicket> ticket(std::string model, std::optional<std::string> cluster,
                                            bool streaming);

  // Hands one half over and returns at once; never fails.
  void submit(score::RawHalf half) noexcept;

  // The agreement figures now, compact JSON. Takes the scoreboard's lock, which the scorer's
  // thread holds while it compares: never call it on a worker.
  [[nodiscard]] std::string body();

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

// GET /metrics/agreement: the figures, built on `pool` (never on the calling worker).
asio::awaitable<Response> agreement_figures(Scorer& scorer, asio::thread_pool& pool);

}  // namespace tarvo::gateway
