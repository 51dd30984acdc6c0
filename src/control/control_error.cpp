/*
 * Maps each kind of refusal to its HTTP status and its text by visiting the variant, and wraps
 * that text in the JSON error body the handlers send.
 */
#include "control/control_error.hpp"

#include "common/json_text.hpp"
#include "common/overloaded.hpp"

namespace tarvo::control {

unsigned ControlError::status() const {
  // There is no catch-all lambda, so a variant added to ControlError does not compile until it
  // gets a status here and a message below.
  return std::visit(Overloaded{[](const Unauthorized&) { return 401u; },
                               [](const UnconfirmedEscalation&) { return 403u; },
                               [](const MissingReason&) { return 400u; },
                               [](const StoreUnavailable&) { return 503u; }},
                    value);
}

std::string ControlError::message() const {
  return std::visit(
      Overloaded{
          [](const Unauthorized&) -> std::string { return "missing or invalid admin token"; },
          [](const UnconfirmedEscalation& e) -> std::string {
            // std::to_string takes the 8-bit shares as integers, giving digits rather than
            // characters: 10 and 50 read "from 10% to 50%".
            return "this raises candidate traffic from " + std::to_string(e.from) + "% to " +
                   std::to_string(e.to) +
                   "% — an escalation needs `confirmed: true`, which only a human may set. "
                   "De-escalations and rollbacks do not.";
          },
          [](const MissingReason&) -> std::string { return "a phase change must carry a reason"; },
          [](const StoreUnavailable& e) -> std::string {
            return "state store unavailable: " + e.reason;
          }},
      value);
}

std::string ControlError::body() const {
  return json_error_body(message(), "control_error");
}

}  // namespace tarvo::control
