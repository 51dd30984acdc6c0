/*
 * Picks the backend that serves a request and decides whether the candidate also gets a mirrored
 * copy. A cluster with its own entry follows that route and the rest follow the default one.
 * Shares come from hashing the key into a bucket from 0 to 99 and comparing it with a percent, so
 * a key keeps its answer while phase and percents stay unchanged. Nothing here locks; callers hold
 * the router's lock.
 */
#include "router/router.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::router {

namespace {

constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;

// Mirror sampling hashes this before the key. Changing it reshuffles which keys are mirrored.
constexpr std::string_view mirror_salt = "tarvo mirror sampling\n";

// FNV-1a continued over `bytes` from `hash`.
std::uint64_t fnv1a_64_from(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view key) {
  return fnv1a_64_from(fnv_offset_basis, key);
}

std::uint32_t fold_32(std::uint64_t hash) {
  // Mixes the high half into the low half so both affect the bucket: 0x0000000100000002 folds to
  // 3.
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::uint32_t canary_bucket(std::string_view key) {
  return fold_32(fnv1a_64(key)) % 100;
}

std::uint32_t mirror_bucket(std::string_view key) {
  // The salt makes this bucket differ from canary_bucket. With a shared bucket, a 10% canary and
  // 10% mirroring would both pick buckets 0-9, and no key left on the incumbent would be mirrored.
  return fold_32(fnv1a_64_from(fnv1a_64(mirror_salt), key)) % 100;
}

bool mirror_sampled(std::string_view key, std::uint8_t percent) {
  // The strict comparison makes 0 select no key and 100 select all, since the highest bucket is
  // 99.
  return mirror_bucket(key) < std::min<std::uint32_t>(percent, 100);
}

Router::Router(Backend incumbent, Backend candidate, Phase initial, std::uint8_t mirror_percent)
    : default_route_{std::move(incumbent), std::move(candidate), initial},
      mirror_percent_(mirror_percent) {}

const Route& Router::route_for(std::optional<std::string_view> cluster) const {
  if (cluster) {
    if (auto it = clusters_.find(*cluster); it != clusters_.end()) return it->second;
  }
  return default_route_;
}

Decision Router::decide(std::optional<std::string_view> cluster,
                        std::string_view bucketing_key) const {
  const Route& route = route_for(cluster);
  const Phase::Variant& phase = route.phase.value;
  // Where the phase mirrors: the candidate, when this key is in the mirrored share.
  const auto mirror = [&]() -> std::optional<Backend> {
    if (!mirror_sampled(bucketing_key, mirror_percent_)) return std::nullopt;
    return route.candidate;
  };
  if (std::holds_alternative<Phase::Shadow>(phase)) {
    return {route.incumbent, mirror(), reasons::shadow};
  }
  if (std::holds_alternative<Phase::Canary>(phase)) {
    // At 10 percent, buckets 0-9 go to the candidate; raising it to 25 adds 10-24 and moves no key
    // back.
    if (canary_bucket(bucketing_key) < route.phase.candidate_percent()) {
      return {route.candidate, std::nullopt, reasons::canary_candidate};
    }
    return {route.incumbent, mirror(), reasons::canary_incumbent};
  }
  if (std::holds_alternative<Phase::Cut>(phase)) {
    return {route.candidate, std::nullopt, reasons::cut};
  }
  if (const auto* split = std::get_if<Phase::Split>(&phase)) {
    if (split->to_candidate) return {route.candidate, std::nullopt, reasons::split_candidate};
    return {route.incumbent, std::nullopt, reasons::split_incumbent};
  }
  return {route.incumbent, std::nullopt, reasons::off};
}

Phase Router::phase_of(std::optional<std::string_view> cluster) const {
  return route_for(cluster).phase;
}

Phase Router::set_phase(std::optional<std::string_view> cluster, Phase phase) {
  if (!cluster) return std::exchange(default_route_.phase, phase);
  auto it = clusters_.find(*cluster);
  // A cluster's first change copies the default route, so the phase returned is the one it had
  // been following. Later changes to the default no longer reach it.
  if (it == clusters_.end()) it = clusters_.emplace(std::string(*cluster), default_route_).first;
  return std::exchange(it->second.phase, phase);
}

std::vector<PhaseEntry> Router::phases() const {
  std::vector<PhaseEntry> out;
  out.reserve(clusters_.size() + 1);
  out.push_back({std::nullopt, default_route_.phase});
  for (const auto& [name, route] : clusters_) out.push_back({name, route.phase});
  return out;
}

}  // namespace tarvo::router
