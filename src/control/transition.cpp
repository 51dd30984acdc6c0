#include "control/transition.hpp"

#include "common/json_text.hpp"

namespace tarvo::control {

void Transition::append_json(std::string& out) const {
  out += R"({"cluster":)";
  if (cluster) {
    append_json_string(out, *cluster);
  } else {
    out += "null";
  }
  out += R"(,"from":)";
  out += router::write_phase(from);
  out += R"(,"to":)";
  out += router::write_phase(to);
  out += R"(,"from_percent":)";
  out += std::to_string(from_percent);
  out += R"(,"to_percent":)";
  out += std::to_string(to_percent);
  out += R"(,"reason":)";
  append_json_string(out, reason);
  out += confirmed ? R"(,"confirmed":true)" : R"(,"confirmed":false)";
  out += R"(,"at":)";
  out += std::to_string(at);
  out += '}';
}

std::string transitions_json(const std::vector<Transition>& transitions) {
  return json_array(transitions);
}

}  // namespace tarvo::control
