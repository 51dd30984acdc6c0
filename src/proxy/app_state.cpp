/*
 * Holds what the requests share: lists of finished requests, mirrors and transitions, a bound on
 * mirrors in flight, and two thread pools that run below the serving workers. The record calls add
 * to the lists, logging requests and mirrors on the way, and the listing calls return vectors of
 * their own. Each acquire_mirror_slot that returns true must be matched by one
 * release_mirror_slot.
 */
#include "proxy/app_state.hpp"

#include <cstdlib>
#include <thread>

#include "main/log.hpp"
#include "proxy/workers.hpp"

namespace tarvo::proxy {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";

// A pool whose threads start in the scheduling class `lower` sets for the thread that makes
// them (Linux threads inherit it): below the workers, so that this work never competes with
// serving on equal terms.
std::unique_ptr<asio::thread_pool> make_pool(std::size_t threads, void (*lower)()) {
  std::unique_ptr<asio::thread_pool> pool;
  // `lower` acts on the thread that calls it, so a short-lived helper takes the lowered class and
  // the caller keeps its own. The join makes sure `pool` is set before it is returned.
  std::thread([&pool, threads, lower] {
    lower();
    pool = std::make_unique<asio::thread_pool>(threads);
  }).join();
  return pool;
}
}  // namespace

std::optional<std::string> admin_token_from_env() {
  const char* value = std::getenv("TARVO_ADMIN_TOKEN");
  // A variable that is set but empty counts as unset, so an empty token is never returned.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  // Copied, because the memory getenv points to belongs to the environment and may change later.
  return std::string(value);
}

AppState::AppState(router::Router router, HttpClient client)
    : AppState(std::move(router), std::move(client), admin_token_from_env()) {}

AppState::AppState(router::Router router, HttpClient client, std::optional<std::string> admin_token)
    : admin_token_(std::move(admin_token)),
      client_(std::move(client)),
      router_(std::move(router)),
      blocking_(make_pool(limits::blocking_threads,
                          [] { lower_thread_priority(Workers::blocking_nice); })),
      idle_(make_pool(limits::capture_jobs, [] {
        lower_thread_priority(Workers::background_nice);
        run_only_when_idle();
      })) {}

AppState::~AppState() {
  // join() waits for the work of each pool. Doing so in the destructor's body, before any member
  // is destroyed, means jobs still running can use the members.
  idle_->join();
  blocking_->join();
}

void AppState::record(Record record) {
  // The log fields are read from the entry that append passes in, since `record` itself has been
  // given away by then.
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
    // A mirror without a status is logged with 0 and one without an error with an empty text, so
    // each line has the same fields.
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
  // fetch_add returns the count before the add: with a bound of 2, callers that see 0 or 1 get a
  // slot and one that sees 2 does not. Adding first and checking afterwards keeps two threads from
  // both taking the last slot.
  if (mirrors_in_flight_.fetch_add(1, std::memory_order_relaxed) < mirror_bounds_.max_in_flight) {
    return true;
  }
  // Takes back the refused caller's own add, so that caller must not release. Until then the count
  // may stand above the bound, though the slots granted do not.
  mirrors_in_flight_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void AppState::release_mirror_slot() {
  mirrors_in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

void AppState::record_transition(control::Transition transition) {
  // The temporary from lock() lives to the end of the statement and so covers the whole push_back.
  transitions_.lock()->push_back(std::move(transition));
}

std::vector<control::Transition> AppState::transitions() const {
  // The list is copied before the temporary from lock() goes away, so the caller's vector is
  // unaffected by later transitions.
  return *transitions_.lock();
}

}  // namespace tarvo::proxy
