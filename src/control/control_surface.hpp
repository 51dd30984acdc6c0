#pragma once
// What the control surface acts on, and all it needs of the gateway: a handle on the router
// whose phases it changes, the admin token that guards changes, and the history of accepted
// changes. The gateway owns the router and lends it here; the surface owns the rest.
//
// The history is guarded by its own lock, taken for one short operation at a time and never
// together with the router's.

#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "control/transition.hpp"
#include "router/router.hpp"

namespace tarvo::control {

class ControlSurface {
 public:
  // `router` must outlive the surface. No token (nullopt): every change is refused.
  ControlSurface(SharedGuarded<router::Router>& router, std::optional<std::string> admin_token)
      : router_(router), admin_token_(std::move(admin_token)) {}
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

 private:
  SharedGuarded<router::Router>& router_;
  std::optional<std::string> admin_token_;
  Guarded<std::vector<Transition>> transitions_;
};

}  // namespace tarvo::control
