#include "gateway/finish_on_drop.hpp"

#include "capture/pipeline.hpp"
#include "gateway/app_state.hpp"

namespace tarvo::gateway {

FinishOnDrop::FinishOnDrop(std::shared_ptr<AppState> state, Record pending,
                           std::optional<capture::Capture> pending_capture, Instant started)
    : state_(std::move(state)),
      pending_record_(std::move(pending)),
      pending_capture_(std::move(pending_capture)),
      started_(started) {
  if (pending_capture_) transcript_.emplace();
}

void FinishOnDrop::observe(const sse::Event& event) {
  meter_.observe(event);
  if (transcript_) transcript_->add(capture::delta_parts(event));
}

void FinishOnDrop::finish() {
  if (!pending_record_ || !state_) return;  // finished already, or moved from
  const meter::Metered metered = meter_.metered();
  Record record = std::move(*pending_record_);
  pending_record_.reset();
  record.duration_ms = millis_since(started_);
  record.metered = metered;
  state_->record(std::move(record));

  if (!pending_capture_) return;
  capture::Capture capture = std::move(*pending_capture_);
  pending_capture_.reset();
  if (transcript_) {
    if (std::optional<std::string> refused = transcript_->over_limit()) {
      capture::log_capture_not_stored(*refused);
      return;
    }
    capture.response = std::move(transcript_->text);
    capture.tool_calls = std::move(transcript_->tool_calls);
  }
  capture::set_token_counts(capture, metered);
  capture.duration_ms = millis_since(started_);
  state_->capture(std::move(capture));
}

}  // namespace tarvo::gateway
