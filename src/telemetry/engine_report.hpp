#pragma once
// The engine telemetry document, built from what one request gathered: each backend's
// snapshot, the host's accelerators and its own figures. Everything here is pure; the handler
// (engine_handler) does the gathering.
//
//   auto targets = telemetry_targets(router);            // under the router's shared lock
//   ... scrape each target, probe the host, read_system_figures() ...
//   EngineReport report = assemble(std::move(scraped), std::move(support), system);
//   std::string body = to_body(report);                  // compact, keys sorted, NaN as null
//
// Absent is never zero: every figure that could not be read or computed is written as null.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/probe.hpp"
#include "router/router.hpp"
#include "telemetry/snapshot.hpp"

namespace tarvo::telemetry {

// Where the published engine metrics are described; carried as text, never fetched.
inline constexpr std::string_view telemetry_source =
    "https://docs.vllm.ai/en/latest/usage/metrics.html (checked 2026-07-27)";

// Backend name to base URL, one entry per distinct name, in ascending byte order of the names.
using Targets = std::map<std::string, std::string>;

// The default route's incumbent and candidate slot (a gateway without a candidate holds the
// incumbent twice, so it has one target). Call it under the router's shared lock.
Targets telemetry_targets(const router::Router& router);

// Ratios and flags derived from one snapshot and the host.
struct Derived {
  std::optional<bool> kv_pressure{};         // kv_cache_used at or above 0.9
  std::optional<double> truncation_rate{};   // finished_length / finished total
  std::optional<double> abandon_rate{};      // finished_abort / finished total
  std::optional<double> prefill_share{};     // prefill_ms / (prefill_ms + decode_ms)
  std::optional<double> host_memory_used{};  // the host's, the same for every backend

  friend bool operator==(const Derived&, const Derived&) = default;
};

// The busiest device's memory_used / memory_total over devices with a non-zero total; absent
// when the host is unavailable, no device reports a total, or the fraction is not finite.
std::optional<double> host_memory_used(const host::Support& support);

// Each ratio is absent when a figure it needs is absent, its denominator is not above 0, or
// the quotient is not finite. A kv_cache_used that is not finite gives no kv_pressure either.
Derived derive(const telemetry::Snapshot& snapshot, std::optional<double> host_memory_used);

// The host's own figures beside the accelerators.
struct SystemFigures {
  std::optional<std::uint64_t> cpus{};  // usable by this process (affinity and cgroup quota)
  std::optional<double> load_1m{};
  std::optional<std::uint64_t> memory_total_mib{};
  std::optional<std::uint64_t> memory_available_mib{};

  // load_1m / cpus when both are present.
  [[nodiscard]] std::optional<double> load_per_cpu() const;

  friend bool operator==(const SystemFigures&, const SystemFigures&) = default;
};

// Reads the live figures: short reads of kernel files, fine on the request task.
SystemFigures read_system_figures();

// A text when the host, not the accelerator, is the bottleneck: load per CPU at or above 0.9
// while the busiest device's utilisation is below 50%. Absent otherwise, and for a NaN load or
// an unavailable host.
std::optional<std::string> host_starvation(std::optional<double> load_per_cpu,
                                           const host::Support& support);

// One backend's entry of the document.
struct BackendReport {
  std::string backend;
  telemetry::Snapshot telemetry;
  Derived derived;
  // The snapshot's contradictions in rule order, then the foreign-memory text when there is one.
  std::vector<std::string> contradicts_plan;
};

// The entry for one scraped backend. Prefix caching counts as in use when the snapshot has a
// prefix hit rate, speculative decoding when it has a draft acceptance.
BackendReport backend_report(std::string name, telemetry::Snapshot snapshot,
                             const host::Support& support);

struct EngineReport {
  std::vector<BackendReport> backends;  // in target order
  host::Support host;
  SystemFigures system;
  std::optional<std::string> host_starvation;
};

// The whole report from the scrape results (name and snapshot, in target order), the probe's
// result and the system figures.
EngineReport assemble(std::vector<std::pair<std::string, telemetry::Snapshot>> scraped,
                      host::Support support, const SystemFigures& system);

// The document: keys of every object in ascending byte order, absent and non-finite numbers as
// null, counts as integers.
nlohmann::json to_json(const EngineReport& report);

// The compact response body; text that is not valid UTF-8 is written with U+FFFD.
std::string to_body(const EngineReport& report);

}  // namespace tarvo::telemetry
