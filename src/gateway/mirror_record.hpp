#pragma once
// The record of one finished mirror: how the candidate did with a copy of a client's request.
// Kept in AppState's bounded `mirrors` list and listed by GET /metrics/mirrors. Its JSON object
// writes the members in declaration order:
//
//   {"backend":"candidate","model":"gpt-x","status":200,"duration_ms":412,
//    "metered":{"kind":"unreported","deltas":7},"error":null}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meter/meter.hpp"

namespace tarvo::gateway {

struct MirrorRecord {
  std::string backend;                  // the mirror backend's name
  std::string model;                    // the client's model, never the backend's override
  std::optional<std::uint16_t> status;  // none: no answer arrived
  std::uint64_t duration_ms = 0;        // from the start of the mirror task to the end of its work
  meter::Metered metered{meter::Unreported{0}};
  std::optional<std::string> error;  // none: the answer was read to its end

  // Appends the compact JSON object.
  void append_json(std::string& out) const;

  bool operator==(const MirrorRecord&) const = default;
};

// A compact JSON array of mirror records, in the order given.
std::string mirrors_json(const std::vector<MirrorRecord>& records);

}  // namespace tarvo::gateway
