#pragma once
// Where phases and their history are kept when they must outlive the process or be shared by
// several gateways: a store owned by an engine built for it (an SQLite file, an etcd cluster).
// The control surface talks to it through this interface only; the gateway keeps serving from
// its local copy of the phases and never waits on the store.
//
//   store->seed_default(start_phase);   // start-up: only when the store holds no default phase
//   auto state = store->read(0);         // start-up: every phase and the whole history
//   store->watch(on_change);             // then: told when any instance changed something
//   store->commit(change, at);           // POST /control/phase, before anything changes locally
//
// Every call but `where` and `watch` blocks on the engine: call them off the worker threads.
// A position orders the store's changes; each accepted change moves it forward.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "control/control_error.hpp"
#include "control/phase_change.hpp"
#include "control/transition.hpp"
#include "router/router.hpp"

namespace tarvo::control {

// What a read found: every route's phase (the default route first, clusters in ascending byte
// order) and the transitions recorded after the position asked for, oldest first.
struct StoredState {
  std::vector<router::PhaseEntry> phases;
  std::vector<Transition> transitions;
  std::uint64_t position = 0;  // the store's position this read reflects
};

// A committed change: the transition and the position the commit moved the store to.
struct Committed {
  Transition transition;
  std::uint64_t position = 0;
};

// The engine could not be reached or did not answer as expected; `reason` says why, in words.
struct StoreFailure {
  std::string reason;
};

class StateStore {
 public:
  virtual ~StateStore() = default;

  // The store as the operator named it, for the banner and log lines (e.g. "sqlite:state.db").
  [[nodiscard]] virtual std::string where() const = 0;

  // Writes `phase` as the default route's phase unless the store already holds one. True when
  // it wrote it.
  virtual Result<bool, StoreFailure> seed_default(const router::Phase& phase) = 0;

  // Every phase, and the transitions after `after` (0: all of them).
  virtual Result<StoredState, StoreFailure> read(std::uint64_t after) = 0;

  // One atomic step: reads the phase of the route that serves the change's cluster as the store
  // holds it, judges the change against it (check_change), and when accepted writes the new
  // phase and appends the transition stamped `at`. Returns the refusal when the change is not
  // accepted; nothing is written then.
  virtual Result<Result<Committed, ControlError>, StoreFailure> commit(const PhaseChange& change,
                                                                     std::uint64_t at) = 0;

  // Starts telling `changed` (on a thread of the store's own) whenever the store may have moved
  // on, including by this process's own commits; `unreachable` with the reason whenever the
  // engine could not be asked, and then `changed` again once it could. `changed` returns false
  // when it could not catch up; it is then called again after a pause. Called once.
  virtual void watch(std::function<bool()> changed,
                     std::function<void(const std::string&)> unreachable) = 0;
  // Ends the watch and waits until no callback runs any more. Idempotent.
  virtual void stop_watching() = 0;
};

}  // namespace tarvo::control
