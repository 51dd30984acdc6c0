#include "gateway/app_state.hpp"

#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "runtime/workers.hpp"

namespace tarvo::proxy {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";

// The blocking pool's threads run below the workers' priority, which they inherit from the
// thread that starts them: captures and probes never compete with serving on equal terms.
std::unique_ptr<asio::thread_pool> make_blocking_pool() {
  std::unique_ptr<asio::thread_pool> pool;
  std::thread([&pool] {
    lower_thread_priority(Workers::blocking_nice);
    pool = std::make_unique<asio::thread_pool>(limits::blocking_threads);
  }).join();
  return pool;
}
}  // namespace

std::optional<std::string> admin_token_from_env() {
  const char* value = std::getenv("TARVO_ADMIN_TOKEN");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

AppState::AppState(router::Router router, HttpClient client)
    : AppState(std::move(router), std::move(client), admin_token_from_env()) {}

AppState::AppState(router::Router router, HttpClient client, std::optional<std::string> admin_token)
    : admin_token_(std::move(admin_token)),
      client_(std::move(client)),
      router_(std::move(router)),
      blocking_(make_blocking_pool()) {}

AppState::~AppState() {
  blocking_->join();
}

void AppState::record(Record record) {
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

void AppState::record_mirror(MirrorRecord record) {
  mirrors_.append(std::move(record), [](const MirrorRecord& r) {
    if (!log::enabled(log::Level::info, log_target)) return;  // spare building the fields
    log::info(log_target, "mirror complete",
              {{"backend", r.backend},
               {"status", static_cast<unsigned>(r.status.value_or(0))},
               {"duration_ms", static_cast<unsigned long long>(r.duration_ms)},
               {"error", r.error ? std::string_view(*r.error) : std::string_view()}});
  });
}

std::vector<MirrorRecord> AppState::mirrors() const {
  return mirrors_.list();
}

bool AppState::acquire_mirror_slot() {
  if (mirrors_in_flight_.fetch_add(1, std::memory_order_relaxed) < mirror_bounds_.max_in_flight) {
    return true;
  }
  mirrors_in_flight_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void AppState::release_mirror_slot() {
  mirrors_in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

void AppState::record_transition(control::Transition transition) {
  transitions_.lock()->push_back(std::move(transition));
}

std::vector<control::Transition> AppState::transitions() const {
  return *transitions_.lock();
}

}  // namespace tarvo::proxy
