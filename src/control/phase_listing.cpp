/*
 * Builds the listing as a JSON tree, one object per entry in the order given, and writes it
 * compactly; nlohmann::json sorts object keys, so the order of assignment below does not matter.
 */
#include "control/phase_listing.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::control {

std::string phase_listing_json(const std::vector<router::PhaseEntry>& entries) {
  nlohmann::json routes = nlohmann::json::array();
  for (const auto& entry : entries) {
    nlohmann::json route = nlohmann::json::object();
    route["candidate_percent"] = entry.phase.candidate_percent();
    route["cluster"] = entry.cluster ? nlohmann::json(*entry.cluster) : nlohmann::json(nullptr);
    route["phase"] = entry.phase;
    route["transitional"] = entry.phase.is_transitional();
    routes.push_back(std::move(route));
  }
  nlohmann::json listing = nlohmann::json::object();
  listing["routes"] = std::move(routes);
  // Invalid UTF-8 in a cluster name is written as U+FFFD; the default handler would throw.
  return listing.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarvo::control
