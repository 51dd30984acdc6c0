/*
 * Gathers a streamed answer up to a size limit and, once the stream is over, turns it into one
 * request record and at most one capture. Events reach the transcript through add; finish reads
 * the meter, sends the record, and then lets over_limit decide whether the capture may follow. The
 * record goes out even when the capture is refused.
 */
#include "gateway/completion_guard.hpp"

#include "capture/store/store_error.hpp"
#include "gateway/app_state.hpp"
#include "common/limits.hpp"

namespace tarvo::proxy {

void Transcript::add(capture::DeltaParts parts) {
  constexpr std::uint64_t limit = limits::redact_scan_limit;
  if (parts.text) {
    text_bytes += parts.text->size();
    // The count grows before the test and never shrinks, so a text of exactly the limit is kept,
    // while one byte more empties it and no later piece is appended.
    if (text_bytes <= limit) {
      text += *parts.text;
    } else if (!text.empty()) {
      // Swapping with an empty string gives the buffer back; clear() would keep its capacity for
      // the rest of the stream.
      std::string().swap(text);
    }
  }
  if (parts.tool_call) {
    tool_call_bytes += parts.tool_call->size();
    if (tool_call_bytes <= limit) {
      tool_calls.push_back(std::move(*parts.tool_call));
    } else if (!tool_calls.empty()) {
      std::vector<std::string>().swap(tool_calls);
    }
  }
}

std::optional<std::string> Transcript::over_limit() const {
  // Works from the counts, since the text itself is already gone once it is too long. If both
  // limits are passed, the text's message wins.
  if (text_bytes > limits::redact_scan_limit) {
    return capture::StoreError(capture::StoreError::Refused{{text_bytes, {}}}).message();
  }
  if (tool_call_bytes > limits::redact_scan_limit) {
    return "capture dropped: the answer's tool names are " + std::to_string(tool_call_bytes) +
           " bytes, above the " + std::to_string(limits::redact_scan_limit) + " byte limit";
  }
  return std::nullopt;
}

FinishOnDrop::FinishOnDrop(std::shared_ptr<AppState> state, Record pending,
                           std::optional<capture::Capture> pending_capture, SharedMeter meter,
                           SharedTranscript transcript, Instant started)
    : state_(std::move(state)),
      pending_record_(std::move(pending)),
      pending_capture_(std::move(pending_capture)),
      meter_(std::move(meter)),
      transcript_(std::move(transcript)),
      started_(started) {}

void FinishOnDrop::finish() {
  // A moved-from optional still holds a value, so it is the null state_ that keeps a moved-from
  // guard from recording.
  if (!pending_record_ || !state_) return;  // finished already, or moved from
  meter::Metered metered = meter_->lock()->metered();
  Record record = std::move(*pending_record_);
  pending_record_.reset();
  record.duration_ms = millis_since(started_);
  record.metered = metered;
  state_->record(std::move(record));

  if (!pending_capture_) return;
  capture::Capture capture = std::move(*pending_capture_);
  pending_capture_.reset();
  if (transcript_) {
    std::optional<std::string> refused;
    {
      auto transcript = transcript_->lock();
      refused = transcript->over_limit();
      capture.response = std::move(transcript->text);
      capture.tool_calls = std::move(transcript->tool_calls);
    }
    if (refused) {
      log_capture_not_stored(*refused);
      return;
    }
  }
  set_token_counts(capture, metered);
  capture.duration_ms = millis_since(started_);
  state_->capture(std::move(capture));
}

}  // namespace tarvo::proxy
