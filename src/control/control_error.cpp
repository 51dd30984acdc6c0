#include "control/control_error.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::control {

unsigned ControlError::status() const {
  static constexpr unsigned statuses[] = {401, 403, 400};
  return statuses[value.index()];
}

std::string ControlError::message() const {
  if (const auto* e = std::get_if<UnconfirmedEscalation>(&value)) {
    return "this raises candidate traffic from " + std::to_string(e->from) + "% to " +
           std::to_string(e->to) +
           "% — an escalation needs `confirmed: true`, which only a human may set. "
           "De-escalations and rollbacks do not.";
  }
  if (std::holds_alternative<Unauthorized>(value)) return "missing or invalid admin token";
  return "a phase change must carry a reason";
}

std::string ControlError::body() const {
  nlohmann::ordered_json body;
  body["error"]["message"] = message();
  body["error"]["type"] = "control_error";
  return body.dump();
}

}  // namespace tarvo::control
