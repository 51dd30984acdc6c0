#pragma once
// One accepted phase change, as kept in AppState's history and listed by GET /control/history.
// Its JSON object writes the members in declaration order, phases with their tag first:
//
//   {"cluster":null,"from":{"phase":"shadow"},"to":{"phase":"canary","percent":10},
//    "from_percent":0,"to_percent":10,"reason":"...","confirmed":true,"at":1765800000}

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "router/phase.hpp"

namespace tarvo::control {

struct Transition {
  std::optional<std::string> cluster;  // none: the default route
  router::Phase from;                  // the phase the route had (the default's for a new one)
  router::Phase to;                    // the phase requested
  std::uint8_t from_percent = 0;       // from.candidate_percent()
  std::uint8_t to_percent = 0;         // to.candidate_percent()
  std::string reason;                  // exactly as received
  bool confirmed = false;
  std::uint64_t at = 0;  // whole seconds since the Unix epoch

  // Appends the compact JSON object.
  void append_json(std::string& out) const;

  bool operator==(const Transition&) const = default;
};

// Reads back an object written by append_json (a state store keeps transitions that way). The
// shares are taken as written; the error text names the offending key.
Result<Transition, std::string> transition_from_json(const nlohmann::json& value);
Result<Transition, std::string> transition_from_text(std::string_view text);

// A compact JSON array of transitions, in the order given.
std::string transitions_json(const std::vector<Transition>& transitions);

}  // namespace tarvo::control
