/*
 * Keeps a streamed request's record until the first finish, then adds the duration and metering
 * and passes it on.
 */
#include "proxy/finish_on_drop.hpp"

#include "proxy/app_state.hpp"

namespace tarvo::proxy {

FinishOnDrop::FinishOnDrop(std::shared_ptr<AppState> state, Record pending, SharedMeter meter,
                           SharedTranscript transcript, Instant started)
    : state_(std::move(state)),
      pending_record_(std::move(pending)),
      meter_(std::move(meter)),
      transcript_(std::move(transcript)),
      started_(started) {}

void FinishOnDrop::finish() {
  if (!pending_record_ || !state_) return;  // finished already, or moved from
  meter::Metered metered = meter_->lock()->metered();
  Record record = std::move(*pending_record_);
  // Moving out leaves the optional engaged, so this reset is what makes the destructor's later
  // call return early.
  pending_record_.reset();
  record.duration_ms = millis_since(started_);
  record.metered = metered;
  state_->record(std::move(record));
}

}  // namespace tarvo::proxy
