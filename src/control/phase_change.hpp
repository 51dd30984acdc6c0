#pragma once
// The body of POST /control/phase, read from a parsed JSON document:
//
//   {"cluster":"eu","phase":{"phase":"canary","percent":10},"reason":"...","confirmed":true}
//
// "phase" and "reason" are required; "cluster" may be absent or null (the default route) and
// "confirmed" absent (false). Other keys are ignored; keys match exactly. A document that does
// not fit is refused with a description that starts with the offending key path, e.g.
// `phase.percent: must be an integer from 0 to 255`.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "router/phase.hpp"

namespace tarvo::control {

struct PhaseChange {
  std::optional<std::string> cluster;  // none: the default route
  router::Phase phase;
  std::string reason;  // as received; emptiness is judged later, after the admin token
  bool confirmed = false;

  bool operator==(const PhaseChange&) const = default;
};

// Reads a document as a PhaseChange, or describes why it does not fit.
Result<PhaseChange, std::string> read_phase_change(const nlohmann::json& document);

}  // namespace tarvo::control
