#pragma once
// Per-request routing: which backend answers, whether a copy goes to the candidate, and why.
//
// Start-up builds one Router; handlers call `decide` under a shared lock for every request, the
// control surface calls `phase_of` then `set_phase` under one exclusive hold. The router has no
// lock of its own, does no I/O and never fails. Decisions and listings are copies, so the
// caller releases the lock before any network or disk work.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/backend.hpp"
#include "router/phase.hpp"

namespace tarvo::router {

// The seven reason lines a decision can carry (static texts: records keep the view).
namespace reasons {
inline constexpr std::string_view off = "phase off — incumbent only";
inline constexpr std::string_view shadow = "shadow — candidate scored, never served";
inline constexpr std::string_view canary_incumbent =
    "canary — incumbent, still mirroring for comparison";
inline constexpr std::string_view canary_candidate = "canary — in the candidate bucket";
inline constexpr std::string_view cut = "cut over — candidate only";
inline constexpr std::string_view split_incumbent =
    "split — this cluster is assigned to the incumbent";
inline constexpr std::string_view split_candidate =
    "split — this cluster is assigned to the candidate";
}  // namespace reasons

// 64-bit FNV-1a over the key's bytes.
std::uint64_t fnv1a_64(std::string_view key);
// The upper 32 bits folded into the lower 32 by exclusive-or.
std::uint32_t fold_32(std::uint64_t hash);
// The key's canary bucket, 0 to 99: the folded hash modulo 100.
std::uint32_t canary_bucket(std::string_view key);

// The key's mirror-sampling bucket, 0 to 99: as the canary bucket, but over the key's bytes
// after a fixed salt, so that which keys are mirrored does not follow which keys are in the
// canary share. The same key always lands in the same bucket, in every gateway instance.
std::uint32_t mirror_bucket(std::string_view key);
// Whether a request with this bucketing key is mirrored when `percent` (capped at 100) of the
// requests are: its mirror bucket is below the share. Raising the share only adds keys.
bool mirror_sampled(std::string_view key, std::uint8_t percent);

// What one cluster's traffic does. Every route of a router holds the same two backends.
struct Route {
  Backend incumbent;
  Backend candidate;  // a copy of the incumbent (named "incumbent") when no candidate was given
  Phase phase;
};

struct Decision {
  Backend serve;
  std::optional<Backend> mirror;
  std::string_view reason;  // one of `reasons`
};

// One line of the phase listing: no cluster for the default route.
struct PhaseEntry {
  std::optional<std::string> cluster;
  Phase phase;

  bool operator==(const PhaseEntry&) const = default;
};

class Router {
 public:
  // `mirror_percent` (capped at 100): the share of requests mirrored where the phase mirrors.
  Router(Backend incumbent, Backend candidate, Phase initial, std::uint8_t mirror_percent = 100);

  // Routes by the cluster's own route, or the default route when it names none or an unknown
  // one; canary requests are bucketed by `bucketing_key`. Where the phase mirrors, a request
  // whose key is not sampled (see `mirror_sampled`) gets no mirror and keeps the phase's reason.
  // Never creates a route.
  [[nodiscard]] Decision decide(std::optional<std::string_view> cluster,
                                std::string_view bucketing_key) const;

  // The phase of the route that would serve `cluster`.
  [[nodiscard]] Phase phase_of(std::optional<std::string_view> cluster) const;

  // Sets the phase and returns the one the cluster had before. A cluster without a route gets
  // a copy of the default route first; changing the default leaves cluster routes alone.
  Phase set_phase(std::optional<std::string_view> cluster, Phase phase);

  // The default route first, then cluster routes in ascending byte order of their names.
  [[nodiscard]] std::vector<PhaseEntry> phases() const;

  [[nodiscard]] const Backend& incumbent() const { return default_route_.incumbent; }
  [[nodiscard]] const Backend& candidate() const { return default_route_.candidate; }

 private:
  [[nodiscard]] const Route& route_for(std::optional<std::string_view> cluster) const;

  Route default_route_;
  std::uint8_t mirror_percent_;
  // std::string compares as unsigned bytes, which gives the listing order.
  std::map<std::string, Route, std::less<>> clusters_;
};

}  // namespace tarvo::router
