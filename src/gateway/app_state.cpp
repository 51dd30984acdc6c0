/*
 * Builds the shared services, passes finished requests to them and winds down the blocking pool. A
 * finished request reaches the counters, the record list and the log through one call, while its
 * capture goes separately to a pipeline running on the pool. That pipeline exists only once a
 * store is attached.
 */
#include "gateway/app_state.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "runtime/blocking.hpp"

namespace tarvo::gateway {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";
}  // namespace

// Copies the value, since later changes to the environment may overwrite the storage getenv points
// to.
std::optional<std::string> admin_token_from_env() {
  const char* value = std::getenv("TARVO_ADMIN_TOKEN");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

AppState::AppState(router::Router router, HttpClient client)
    : AppState(std::move(router), std::move(client), admin_token_from_env()) {}

// Members are initialised in declaration order, so router_ must stay declared before control_,
// which is built from it.
AppState::AppState(router::Router router, HttpClient client, std::optional<std::string> admin_token)
    : client_(std::move(client)),
      router_(std::move(router)),
      control_(router_, std::move(admin_token)),
      blocking_(runtime::make_blocking_pool(limits::blocking_threads)) {}

// Waits for the pool's work while every member still exists; capture_ is declared after blocking_
// and would otherwise be destroyed first.
AppState::~AppState() {
  blocking_->join();
}

void AppState::record(Record record) {
  // Count before the move below, which gives the record away; the callback therefore reads its own
  // argument.
  metrics_.request_done(record.backend, record.status, record.streaming,
                        std::chrono::milliseconds(record.duration_ms), &record.metered);
  records_.append(std::move(record), [](const Record& r) {
    if (!log::enabled(log::Level::info, log_target)) return;  // spare building the fields
    log::info(log_target, "request complete",
              {{"backend", r.backend},
               {"model", r.model},
               {"status", static_cast<unsigned>(r.status)},
               {"duration_ms", static_cast<unsigned long long>(r.duration_ms)},
               {"reported", r.metered.reported()},
               {"tokens", static_cast<unsigned long long>(r.metered.tokens())}});
  });
}

std::vector<Record> AppState::records() const {
  return records_.list();
}

// capture_ has no lock, so attach before requests can read it.
void AppState::attach_capture(std::shared_ptr<capture::CaptureStore> store) {
  capture_.emplace(std::move(store), blocking_->get_executor());
}

void AppState::capture(capture::Capture capture, std::optional<std::string> whole_answer) {
  if (capture_) capture_->submit(std::move(capture), std::move(whole_answer));
}

}  // namespace tarvo::gateway
