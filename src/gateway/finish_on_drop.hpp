#pragma once
// Completion of a streamed chat-completions request. The response body owns a FinishOnDrop;
// it finishes exactly once, whichever comes first: the backend's stream ended (the body calls
// `finish` before it ends the client's response), the stream failed, or the client went away
// (the body is dropped). Finishing appends the request record with what was metered so far,
// then, when capture is on, hands the capture over with what was transcribed so far.
//
// The guard owns the request's meter and, when capture is on, its transcript; the body feeds
// them each decoded event through `observe`. Only the connection's thread touches them. When the
// request is mirrored, the guard also keeps the answer's event data for scoring (`score`) and
// hands it to the scorer on finishing: as a complete answer only when the stream ended cleanly
// (`finish(true)`) with a 2xx status, otherwise as a failed half.

#include <memory>
#include <optional>

#include "capture/store/capture.hpp"
#include "capture/transcript.hpp"
#include "common/clock.hpp"
#include "gateway/record.hpp"
#include "meter/meter.hpp"
#include "score/scoreboard.hpp"
#include "sse/decoder.hpp"

namespace tarvo::gateway {

class AppState;

class FinishOnDrop {
 public:
  // `pending` has every member but duration_ms and metered; `pending_capture` (present only
  // when capture is on) has its request-side members, and the guard then keeps a transcript.
  FinishOnDrop(std::shared_ptr<AppState> state, Record pending,
               std::optional<capture::Capture> pending_capture, Instant started);
  FinishOnDrop(FinishOnDrop&&) noexcept = default;
  FinishOnDrop& operator=(FinishOnDrop&&) = delete;
  FinishOnDrop(const FinishOnDrop&) = delete;
  FinishOnDrop& operator=(const FinishOnDrop&) = delete;
  ~FinishOnDrop() { finish(); }

  // Meters one event of the answer and, when capture is on, adds it to the transcript.
  void observe(const sse::Event& event);

  // Keeps the answer for scoring against the mirror's, under `ticket`.
  void score(std::shared_ptr<score::PairTicket> ticket);

  // Records the request and hands its capture over now; does nothing after the first time.
  // `complete`: the backend's stream ended cleanly.
  void finish(bool complete = false);

 private:
  // What only a captured request keeps: its capture and the transcript of its answer.
  struct Captured {
    capture::Capture capture;
    capture::Transcript transcript;
  };
  // What only a mirrored request keeps: its ticket and the answer's event data.
  struct Scored {
    std::shared_ptr<score::PairTicket> ticket;
    score::RawAnswer answer;
  };

  // Every open stream holds a guard, so the parts most requests lack live apart, on the heap
  // only when present.
  std::shared_ptr<AppState> state_;
  std::optional<Record> pending_record_;
  meter::Meter meter_;
  std::unique_ptr<Captured> captured_;  // present while a capture is pending
  std::unique_ptr<Scored> scored_;      // present when mirrored
  Instant started_;
};

}  // namespace tarvo::gateway
