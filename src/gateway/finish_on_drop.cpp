/*
 * Meters a streamed answer event by event and settles it once at the end. Each event goes to the
 * meter through observe, and also to the transcript and the scoring answer where those exist. On
 * finish the request record goes out first, then the scoring half, then the capture.
 */
#include "gateway/finish_on_drop.hpp"

#include "capture/extract.hpp"
#include "capture/pipeline.hpp"
#include "gateway/app_state.hpp"

namespace tarvo::gateway {

FinishOnDrop::FinishOnDrop(std::shared_ptr<AppState> state, Record pending,
                           std::optional<capture::Capture> pending_capture, Instant started)
    : state_(std::move(state)), pending_record_(std::move(pending)), started_(started) {
  // Without a capture captured_ stays null, which is what observe and finish test.
  if (pending_capture) captured_.reset(new Captured{std::move(*pending_capture), {}});
}

void FinishOnDrop::observe(const sse::Event& event) {
  if (captured_) {  // one scan of the event for the meter and the transcript
    capture::DeltaListener delta;
    const bool scanned = meter_.observe(event, &delta);
    captured_->transcript.add(delta.parts(scanned));
  } else {
    meter_.observe(event);
  }
  if (scored_) {
    if (const auto* data = std::get_if<sse::Data>(&event)) scored_->answer.add_event(data->text);
  }
}

// Starts from an empty answer, so event data observed before this call is not part of the half
// that finish submits.
void FinishOnDrop::score(std::shared_ptr<score::PairTicket> ticket) {
  scored_.reset(new Scored{std::move(ticket), {}});
}

void FinishOnDrop::finish(bool complete) {
  // A moved-from optional still holds a value, so the null state_ is what stops a moved-from
  // guard's destructor from recording.
  if (!pending_record_ || !state_) return;  // finished already, or moved from
  const meter::Metered metered = meter_.metered();
  Record record = std::move(*pending_record_);
  pending_record_.reset();
  // One reading serves both the record and the scoring half, so their durations agree; the capture
  // takes a later reading of its own.
  const Instant finished = now();
  record.duration_ms = millis_between(started_, finished);
  record.metered = metered;
  // Integer division keeps the status class: 204 / 100 is 2, 302 / 100 is 3. This must be worked
  // out before the record is moved away below.
  const bool ok = complete && record.status / 100 == 2;
  state_->record(std::move(record));
  if (scored_) {
    const std::unique_ptr<Scored> scored = std::move(scored_);
    state_->scorer().submit(score::RawHalf{std::move(scored->ticket), score::Side::served, ok,
                                           ok ? std::move(scored->answer) : score::RawAnswer(),
                                           finished - started_});
  }

  if (!captured_) return;
  const std::unique_ptr<Captured> captured = std::move(captured_);
  if (std::optional<std::string> refused = captured->transcript.over_limit()) {
    capture::log_capture_not_stored(*refused);
    return;
  }
  capture::Capture& capture = captured->capture;
  capture.response = std::move(captured->transcript.text);
  capture.tool_calls = std::move(captured->transcript.tool_calls);
  capture::set_token_counts(capture, metered);
  capture.duration_ms = millis_since(started_);
  state_->capture(std::move(capture));
}

}  // namespace tarvo::gateway
