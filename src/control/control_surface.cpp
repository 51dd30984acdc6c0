/*
 * Keeps the local router and history in step with the state store. Reads and single commits both
 * end by moving `applied_` forward, under `catching_up_`, so that no transition is added twice or
 * out of order. Each outcome also goes through the health record, which decides whether it is
 * worth a log line.
 */
#include "control/control_surface.hpp"

#include "common/log.hpp"

namespace tarvo::control {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::state";
}  // namespace

// The caller must hold `catching_up_`, since this writes `applied_`.
void ControlSurface::apply(const StoredState& state) {
  {
    auto router = router_.lock();
    for (const router::PhaseEntry& entry : state.phases) {
      std::optional<std::string_view> cluster;
      if (entry.cluster) cluster = *entry.cluster;
      router->set_phase(cluster, entry.phase);
    }
  }
  if (!state.transitions.empty()) {
    auto list = transitions_.lock();
    list->insert(list->end(), state.transitions.begin(), state.transitions.end());
  }
  applied_ = state.position;
}

Result<Done, StoreFailure> ControlSurface::catch_up() {
  std::lock_guard hold(catching_up_);
  auto state = store_->read(applied_);
  if (!state) {
    note_store(StoreUse::read, state.error().reason);
    return Err{std::move(state).error()};
  }
  note_store(StoreUse::read, std::nullopt);
  // A read older than the local copy is dropped so that phases never go back; an equal position
  // just sets the same point again.
  if (state->position >= applied_) apply(*state);
  return Done{};
}

void ControlSurface::follow_store() {
  // The callbacks capture `this`, so the destructor's stop_watching must finish before the members
  // go away.
  store_->watch([this] { return catch_up().ok(); },
                [this](const std::string& reason) { note_store(StoreUse::read, reason); });
}

void ControlSurface::apply_committed(const Committed& committed) {
  std::lock_guard hold(catching_up_);
  // With `applied_` at 7, position 8 is applied; 9 would skip a change, and 7 is already in the
  // history.
  if (committed.position != applied_ + 1) return;  // a later catch-up brings it, in order
  {
    auto router = router_.lock();
    std::optional<std::string_view> cluster;
    if (committed.transition.cluster) cluster = *committed.transition.cluster;
    router->set_phase(cluster, committed.transition.to);
  }
  transitions_.lock()->push_back(committed.transition);
  applied_ = committed.position;
}

void ControlSurface::note_store(StoreUse use, const std::optional<std::string>& failure) {
  const std::string where = store_ ? store_->where() : std::string();
  auto health = health_.lock();
  if (failure) {
    if (use == StoreUse::read) health->read_failed = true;
    if (!health->unreachable) {
      health->unreachable = true;
      log::warn(log_target, "state store unreachable", {{"store", where}, {"reason", *failure}});
    }
    return;
  }
  // After a failed commit alone, a successful read stops here and the store stays marked
  // unreachable.
  if (use == StoreUse::read && !health->read_failed) return;
  health->read_failed = false;
  if (health->unreachable) {
    health->unreachable = false;
    log::info(log_target, "state store reachable", {{"store", where}});
  }
}

}  // namespace tarvo::control
