#pragma once
// The rule every phase change passes, wherever the phase it replaces is read (the local router
// or a state store inside its transaction): a change that raises the candidate's share of the
// route's traffic needs `confirmed`; everything else goes through.

#include <cstdint>

#include "common/result.hpp"
#include "control/control_error.hpp"
#include "control/phase_change.hpp"
#include "control/transition.hpp"
#include "router/phase.hpp"

namespace tarvo::control {

// `from`: the phase of the route that serves the change's cluster now. Accepted: the transition,
// stamped `at`; refused: UnconfirmedEscalation with both shares.
Result<Transition, ControlError> check_change(const router::Phase& from, const PhaseChange& change,
                                              std::uint64_t at);

}  // namespace tarvo::control
