#pragma once
// The answer of GET /control/phase: every route's phase, the default route first, written as
// one generic JSON document (keys in ascending byte order at every depth):
//
//   {"routes":[{"candidate_percent":0,"cluster":null,"phase":{"phase":"shadow"},
//               "transitional":true},
//              {"candidate_percent":10,"cluster":"eu","phase":{"percent":10,"phase":"canary"},
//               "transitional":true}]}

#include <string>
#include <vector>

#include "router/router.hpp"

namespace tarvo::control {

// `entries` in the order of Router::phases.
std::string phase_listing_json(const std::vector<router::PhaseEntry>& entries);

}  // namespace tarvo::control
