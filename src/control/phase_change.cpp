/*
 * Checks a parsed document key by key and fills a PhaseChange, stopping at the first key that does
 * not fit, so the caller gets one description even when several keys are wrong.
 */
#include "control/phase_change.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::control {

Result<PhaseChange, std::string> read_phase_change(const nlohmann::json& document) {
  if (!document.is_object()) {
    return Err{
        std::string(R"(a phase change must be a JSON object with "phase" and "reason", not )") +
        document.type_name()};
  }
  PhaseChange change;

  // Null counts as absent here and leaves the cluster empty.
  if (auto it = document.find("cluster"); it != document.end() && !it->is_null()) {
    if (!it->is_string()) return Err{std::string(R"(key "cluster" must be a string or null)")};
    change.cluster = it->get<std::string>();
  }

  auto phase = document.find("phase");
  if (phase == document.end()) return Err{std::string(R"(missing key "phase")")};
  // The shape of the phase is judged by the router's own reader; its error is prefixed with the
  // key.
  auto read = router::phase_from_json(*phase);
  if (!read.ok()) return Err{R"(at "phase": )" + read.error()};
  change.phase = *read;

  auto reason = document.find("reason");
  if (reason == document.end()) return Err{std::string(R"(missing key "reason")")};
  if (!reason->is_string()) return Err{std::string(R"(key "reason" must be a string)")};
  change.reason = reason->get<std::string>();

  // Unlike "cluster", a null is refused here, as are 1 and "true": confirmation must be a real
  // boolean.
  if (auto it = document.find("confirmed"); it != document.end()) {
    if (!it->is_boolean()) return Err{std::string(R"(key "confirmed" must be true or false)")};
    change.confirmed = it->get<bool>();
  }
  return change;
}

}  // namespace tarvo::control
