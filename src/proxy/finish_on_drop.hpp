#pragma once
// Completion of a streamed chat-completions request. The response body owns a FinishOnDrop;
// it finishes exactly once, whichever comes first: the backend's stream ended (the body calls
// `finish` before it ends the client's response), the stream failed, or the client went away
// (the body is dropped). Finishing appends the request record with what was metered so far.
//
// The meter and the transcript are shared with the body, each behind its own mutex; the guard
// locks each only to read it (meter first, then transcript) and holds no lock while it hands
// the record over.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "meter/meter.hpp"
#include "proxy/record.hpp"

namespace tarvo::proxy {

class AppState;

// A streamed answer as it arrives, kept only when capture is on.
struct Transcript {
  std::string text;                     // the answer text so far
  std::vector<std::string> tool_calls;  // called tool names, in arrival order
};

using SharedMeter = std::shared_ptr<Guarded<meter::Meter>>;
using SharedTranscript = std::shared_ptr<Guarded<Transcript>>;

class FinishOnDrop {
 public:
  // `pending` has every member but duration_ms and metered.
  FinishOnDrop(std::shared_ptr<AppState> state, Record pending, SharedMeter meter,
               SharedTranscript transcript, Instant started);
  FinishOnDrop(FinishOnDrop&&) noexcept = default;
  FinishOnDrop& operator=(FinishOnDrop&&) = delete;
  FinishOnDrop(const FinishOnDrop&) = delete;
  FinishOnDrop& operator=(const FinishOnDrop&) = delete;
  ~FinishOnDrop() { finish(); }

  // Records the request now; does nothing after the first time.
  void finish();

 private:
  std::shared_ptr<AppState> state_;
  std::optional<Record> pending_record_;
  // The pending capture (present only when the state has a capture store) joins here and is
  // handed over after the record, filled from the transcript and the metered value.
  SharedMeter meter_;
  SharedTranscript transcript_;
  Instant started_;
};

}  // namespace tarvo::proxy
