#pragma once
// What the control surface acts on, and all it needs of the gateway: a handle on the router
// whose phases it changes, the admin token that guards changes, and the history of accepted
// changes. The gateway owns the router and lends it here; the surface owns the rest.
//
// The history is guarded by its own lock, taken for one short operation at a time and never
// together with the router's.
//
// With a state store attached (start-up, before serving), the store is the record and the
// router and history are this process's copy of it: `catch_up` reads what the store holds past
// the position last applied and applies it. Catching up is serialised by a lock of its own,
// taken before the router's or the history's (each of those still for one short step, never
// both at once) and never on the serving path, which reads the router only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "control/state_store.hpp"
#include "control/transition.hpp"
#include "router/router.hpp"

namespace tarvo::control {

class ControlSurface {
 public:
  // `router` must outlive the surface. No token (nullopt): every change is refused.
  ControlSurface(SharedGuarded<router::Router>& router, std::optional<std::string> admin_token)
      : router_(router), admin_token_(std::move(admin_token)) {}
  ~ControlSurface() {
    if (store_) store_->stop_watching();
  }
  ControlSurface(const ControlSurface&) = delete;
  ControlSurface& operator=(const ControlSurface&) = delete;

  [[nodiscard]] const std::optional<std::string>& admin_token() const { return admin_token_; }
  // Decisions and listings: router().lock_shared(); phase changes: router().lock().
  [[nodiscard]] SharedGuarded<router::Router>& router() const { return router_; }

  // Accepted phase changes, oldest first, never trimmed.
  void record_transition(Transition transition) {
    transitions_.lock()->push_back(std::move(transition));
  }
  [[nodiscard]] std::vector<Transition> transitions() const { return *transitions_.lock(); }

  // The state store, when phases are kept in one (attached once, before serving).
  void attach_store(std::shared_ptr<StateStore> store) { store_ = std::move(store); }
  [[nodiscard]] StateStore* store() const { return store_.get(); }

  // Blocking: reads the store past the position last applied and applies what it finds (every
  // phase, then the new transitions). A failure changes nothing here and is logged once as
  // WARN "state store unreachable" until a later call succeeds (INFO "state store reachable").
  Result<Done, StoreFailure> catch_up();
  // Starts following the store's changes (made by any process) into the local copy.
  void follow_store();
  // Applies one change this process committed, when the store could not be read right after
  // the commit and nothing else came between (`committed.position` is the next one).
  void apply_committed(const Committed& committed);
  // Logs the store's state when it changes: WARN "state store unreachable" at the first failure,
  // INFO "state store reachable" at the first success after it. A failed read says the engine
  // cannot be reached at all; a failed commit may only mean that the engine is busy writing for
  // another process while reads go on, so only a successful commit, or a read after a failed
  // read, counts as its return.
  enum class StoreUse { read, commit };
  void note_store(StoreUse use, const std::optional<std::string>& failure);

 private:
  void apply(const StoredState& state);

  std::shared_ptr<StateStore> store_;
  std::mutex catching_up_;       // serialises catch_up and apply_committed; taken first
  std::uint64_t applied_ = 0;    // the store position the local copy reflects (catching_up_)
  struct Health {
    bool unreachable = false;
    bool read_failed = false;  // a read failed since the store was last seen reachable
  };
  Guarded<Health> health_;

  SharedGuarded<router::Router>& router_;
  std::optional<std::string> admin_token_;
  Guarded<std::vector<Transition>> transitions_;
};

}  // namespace tarvo::control
