#include "gateway/mirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "gateway/app_state.hpp"
#include "gateway/scorer.hpp"
#include "gateway/forward.hpp"
#include "sse/decoder.hpp"

namespace tarvo::gateway {
namespace {

constexpr std::string_view log_target = "tarvo_gateway::proxy";

// What one mirror task carries; every member is its own copy.
struct MirrorJob {
  std::shared_ptr<AppState> state;
  router::Backend backend;
  nlohmann::json document;  // null unless the backend has a model override
  std::string body;
  std::optional<std::string> authorization;  // what this backend is given (AppState decides)
  std::string model;
  std::shared_ptr<score::PairTicket> ticket;  // when the answer is scored
  score::RawAnswer scored;                    // kept only with a ticket
};

// How the errors of a mirror stopped at its deadline and of a shed one begin (outcome_of).
constexpr std::string_view deadline_opening = "mirror stopped at its deadline of ";
constexpr std::string_view shed_opening = "mirror shed: ";

std::string deadline_text(std::chrono::milliseconds deadline, std::string_view what) {
  return std::string(deadline_opening) + std::to_string(deadline.count()) +
         " ms: " + std::string(what);
}

// Sends the copy and reads the answer to its end into `meter`, setting the record's status and
// error as it goes, so that a failure at any point keeps what was received so far.
asio::awaitable<void> send_and_meter(MirrorJob& job, Instant started, MirrorRecord& record,
                                     meter::Meter& meter) {
  const auto deadline = job.state->mirrors().bounds().deadline;
  auto sent = co_await send(job.state->client(), job.backend, job.document,
                            std::move(job.authorization), std::move(job.body), deadline);
  if (!sent.ok()) {
    // The client's time limit is the only way `send` ends at the deadline.
    const std::string text = ProxyError::upstream(job.backend.name, sent.error().message).text();
    record.error = millis_since(started) >= static_cast<std::uint64_t>(deadline.count())
                       ? deadline_text(deadline, text)
                       : text;
    co_return;
  }
  OutboundResponse answer = std::move(sent).value();
  record.status = static_cast<std::uint16_t>(answer.status);
  sse::Decoder decoder;
  for (;;) {
    auto piece = co_await answer.body.next();
    if (!piece.ok()) {
      const ClientError& e = piece.error();
      record.error =
          e.kind == ClientError::Kind::timed_out ? deadline_text(deadline, e.message) : e.message;
      break;
    }
    if (piece->empty()) break;
    for (const sse::Event& event : decoder.push(*piece)) {
      meter.observe(event);
      if (!job.ticket || !job.ticket->streaming) continue;
      if (const auto* data = std::get_if<sse::Data>(&event)) job.scored.add_event(data->text);
    }
    meter.observe_body(*piece);
    if (job.ticket && !job.ticket->streaming) job.scored.add_body(*piece);
  }
}

// Logs what escaped a mirror task (or its start); never throws.
void log_failure(std::exception_ptr failure) noexcept {
  log::escaped(log::Level::warn, log_target, "mirror task failed", std::move(failure));
}

asio::awaitable<void> run_mirror(MirrorJob job) {
  const Instant started = now();
  MirrorRecord record;
  record.backend = job.backend.name;
  record.model = job.model;
  meter::Meter meter;
  try {
    co_await send_and_meter(job, started, record, meter);
  } catch (const std::exception& e) {
    record.error = std::string("mirror failed: ") + e.what();
  }
  record.metered = meter.metered();
  const Instant finished = now();
  record.duration_ms = millis_between(started, finished);
  if (job.ticket) {
    const bool ok = record.status && *record.status / 100 == 2 && !record.error;
    job.state->scorer().submit(score::RawHalf{std::move(job.ticket), score::Side::candidate, ok,
                                              ok ? std::move(job.scored) : score::RawAnswer(),
                                              finished - started});
  }
  job.state->mirrors().record(std::move(record));
}

// Starts the task on `executor`; its slot is given back when it ends, however it ends, and at
// once should it not start (on the background loop nobody else could give it back).
void spawn(const asio::any_io_executor& executor, MirrorJob job) noexcept {
  std::shared_ptr<AppState> state = job.state;
  try {
    asio::co_spawn(executor, run_mirror(std::move(job)),
                   [state](std::exception_ptr failure) noexcept {
                     state->mirrors().release_slot();
                     if (failure) log_failure(failure);
                   });
  } catch (...) {  // only an allocation failure: the completion above never runs
    state->mirrors().release_slot();
    log_failure(std::current_exception());
  }
}

}  // namespace

void dispatch_mirror(const asio::any_io_executor& executor, std::shared_ptr<AppState> state,
                     router::Backend backend, const nlohmann::json& document, std::string body,
                     const Headers& headers, std::string model,
                     std::shared_ptr<score::PairTicket> ticket) {
  bool holds_slot = false;
  try {
    if (!state->mirrors().acquire_slot()) {
      if (ticket) {
        state->scorer().submit(score::RawHalf{std::move(ticket), score::Side::candidate});
      }
      MirrorRecord shed;
      shed.backend = std::move(backend.name);
      shed.model = std::move(model);
      shed.error = std::string(shed_opening) + "already at the cap of " +
                   std::to_string(state->mirrors().bounds().max_in_flight) + " mirrors in flight";
      state->mirrors().record(std::move(shed));
      return;
    }
    holds_slot = true;
    MirrorJob job{state, std::move(backend), nlohmann::json(), std::move(body),
                  {},    std::move(model),   std::move(ticket)};
    if (job.backend.model) job.document = document;
    job.authorization = state->authorization_for(job.backend, headers);
    if (auto loop = state->mirrors().loop()) {
      loop->post([job = std::move(job)](asio::io_context& io) mutable {
        spawn(io.get_executor(), std::move(job));
      });
    } else {
      spawn(executor, std::move(job));
    }
  } catch (...) {
    // Only an allocation failure gets here; the request itself goes on unmirrored.
    if (holds_slot) state->mirrors().release_slot();
    log_failure(std::current_exception());
  }
}

bool Mirrors::acquire_slot() {
  if (in_flight_.fetch_add(1, std::memory_order_relaxed) < bounds_.max_in_flight) return true;
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Mirrors::release_slot() {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

Mirrors::Outcome Mirrors::outcome_of(const MirrorRecord& record) {
  if (record.error) {
    if (record.error->starts_with(shed_opening)) return Outcome::shed;
    if (record.error->starts_with(deadline_opening)) return Outcome::deadline;
    return Outcome::failed;
  }
  return record.status && *record.status >= 200 && *record.status < 300 ? Outcome::ok
                                                                          : Outcome::failed;
}

void Mirrors::record(MirrorRecord record) {
  outcomes_.add(static_cast<std::size_t>(outcome_of(record)));
  records_.append(std::move(record), [](const MirrorRecord& r) {
    if (!log::enabled(log::Level::info, log_target)) return;  // spare building the fields
    log::info(log_target, "mirror complete",
              {{"backend", r.backend},
               {"status", static_cast<unsigned>(r.status.value_or(0))},
               {"duration_ms", static_cast<unsigned long long>(r.duration_ms)},
               {"error", r.error ? std::string_view(*r.error) : std::string_view()}});
  });
}

std::vector<MirrorRecord> Mirrors::list() const {
  return records_.list();
}

Response mirror_records(const Mirrors& mirrors) {
  return Response::text(200, "application/json", mirrors_json(mirrors.list()));
}

}  // namespace tarvo::gateway
