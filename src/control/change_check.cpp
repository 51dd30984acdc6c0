/*
 * Builds the transition record for a requested change by comparing the candidate's share before
 * and after; it writes nothing, so the caller must keep `from` current until the change is
 * applied.
 */
#include "control/change_check.hpp"

namespace tarvo::control {

Result<Transition, ControlError> check_change(const router::Phase& from, const PhaseChange& change,
                                              std::uint64_t at) {
  const std::uint8_t from_percent = from.candidate_percent();
  const std::uint8_t to_percent = change.phase.candidate_percent();
  // Only a strict rise needs confirmation: 10 to 10 passes unconfirmed, 10 to 11 does not.
  if (to_percent > from_percent && !change.confirmed) {
    return Err{ControlError{ControlError::UnconfirmedEscalation{from_percent, to_percent}}};
  }
  return Transition{change.cluster, from,          change.phase,     from_percent,
                    to_percent,     change.reason, change.confirmed, at};
}

}  // namespace tarvo::control
