#pragma once
// Completion of a streamed chat-completions request. The response body owns a FinishOnDrop;
// it finishes exactly once, whichever comes first: the backend's stream ended (the body calls
// `finish` before it ends the client's response), the stream failed, or the client went away
// (the body is dropped). Finishing appends the request record with what was metered so far,
// then, when capture is on, hands the capture over with what was transcribed so far.
//
// The meter and the transcript are shared with the body, each behind its own mutex; the guard
// locks each only to read it (meter first, then transcript) and holds no lock while it hands
// the record and the capture over.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/extract.hpp"
#include "capture/store/capture.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "meter/meter.hpp"
#include "gateway/record.hpp"

namespace tarvo::proxy {

class AppState;

// A streamed answer as it arrives, kept only when capture is on. It holds at most
// limits::redact_scan_limit bytes of text and as many of tool names: a capture past either is
// dropped anyway, so beyond that only the lengths are counted.
struct Transcript {
  std::string text;                     // the answer text so far
  std::vector<std::string> tool_calls;  // called tool names, in arrival order
  std::uint64_t text_bytes = 0;         // the whole text's length, kept or not
  std::uint64_t tool_call_bytes = 0;    // the names' total length, kept or not

  // Adds one event's text and tool name (text first).
  void add(capture::DeltaParts parts);
  // Why a capture of this answer cannot be stored (the store's own words for an over-long
  // text); nullopt when it can.
  [[nodiscard]] std::optional<std::string> over_limit() const;
};

using SharedMeter = std::shared_ptr<Guarded<meter::Meter>>;
using SharedTranscript = std::shared_ptr<Guarded<Transcript>>;

class FinishOnDrop {
 public:
  // `pending` has every member but duration_ms and metered; `pending_capture` (present only
  // when capture is on, and then with a transcript) has its request-side members.
  FinishOnDrop(std::shared_ptr<AppState> state, Record pending,
               std::optional<capture::Capture> pending_capture, SharedMeter meter,
               SharedTranscript transcript, Instant started);
  // A guard that records only (capture off).
  FinishOnDrop(std::shared_ptr<AppState> state, Record pending, SharedMeter meter,
               SharedTranscript transcript, Instant started)
      : FinishOnDrop(std::move(state), std::move(pending), std::nullopt, std::move(meter),
                     std::move(transcript), started) {}
  FinishOnDrop(FinishOnDrop&&) noexcept = default;
  FinishOnDrop& operator=(FinishOnDrop&&) = delete;
  FinishOnDrop(const FinishOnDrop&) = delete;
  FinishOnDrop& operator=(const FinishOnDrop&) = delete;
  ~FinishOnDrop() { finish(); }

  // Records the request and hands its capture over now; does nothing after the first time.
  void finish();

 private:
  std::shared_ptr<AppState> state_;
  std::optional<Record> pending_record_;
  std::optional<capture::Capture> pending_capture_;
  SharedMeter meter_;
  SharedTranscript transcript_;
  Instant started_;
};

}  // namespace tarvo::proxy
