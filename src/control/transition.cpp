/*
 * Turns a phase change into compact JSON text and back. Writing appends straight to the caller's
 * string, while reading checks a parsed document key by key and stops at the first fault. The text
 * entry point only parses, then hands its document to the same checks. Failures come back as error
 * values.
 */
#include "control/transition.hpp"

#include <nlohmann/json.hpp>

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
  // std::to_string promotes the eight-bit share to int, so 10 is written as two digits; appending
  // the member itself would add one character.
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

Result<Transition, std::string> transition_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return Err{std::string("a transition must be a JSON object")};
  Transition t;
  // Returns the error text, so an empty optional means the phase was stored in `out`.
  auto phase = [&](const char* key, router::Phase& out) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end()) return std::string("missing key \"") + key + "\"";
    auto read = router::phase_from_json(*it);
    if (!read.ok()) return std::string("at \"") + key + "\": " + read.error();
    out = *read;
    return std::nullopt;
  };
  // Negative and fractional numbers fail the type test, as does a document value built from a
  // signed int. `out` is written before the range check, so use it only after a true result: 101
  // against a maximum of 100 is stored, then refused.
  auto number = [&](const char* key, std::uint64_t max, std::uint64_t& out) -> bool {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return out <= max;
  };
  // The one optional key: absent and null both leave the cluster empty.
  if (auto it = value.find("cluster"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return Err{std::string(R"(key "cluster" must be a string or null)")};
    t.cluster = it->get<std::string>();
  }
  if (auto error = phase("from", t.from)) return Err{*error};
  if (auto error = phase("to", t.to)) return Err{*error};
  std::uint64_t from_percent = 0;
  std::uint64_t to_percent = 0;
  if (!number("from_percent", 100, from_percent) || !number("to_percent", 100, to_percent)) {
    return Err{std::string(R"(keys "from_percent" and "to_percent" must be integers 0 to 100)")};
  }
  // Both values are at most 100 here, so narrowing to eight bits loses nothing.
  t.from_percent = static_cast<std::uint8_t>(from_percent);
  t.to_percent = static_cast<std::uint8_t>(to_percent);
  auto reason = value.find("reason");
  if (reason == value.end() || !reason->is_string()) {
    return Err{std::string(R"(key "reason" must be a string)")};
  }
  t.reason = reason->get<std::string>();
  auto confirmed = value.find("confirmed");
  if (confirmed == value.end() || !confirmed->is_boolean()) {
    return Err{std::string(R"(key "confirmed" must be true or false)")};
  }
  t.confirmed = confirmed->get<bool>();
  // This maximum excludes nothing; a larger integer in the text is parsed as floating point and
  // fails the type test.
  if (!number("at", UINT64_MAX, t.at)) return Err{std::string(R"(key "at" must be an integer)")};
  return t;
}

Result<Transition, std::string> transition_from_text(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which must be tested
  // before use.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return Err{std::string("not well-formed JSON")};
  return transition_from_json(value);
}

std::string transitions_json(const std::vector<Transition>& transitions) {
  return json_array(transitions);
}

}  // namespace tarvo::control
