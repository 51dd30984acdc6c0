/*
 * Builds the telemetry document for one request out of backend snapshots, the accelerator probe
 * and the system figures. assemble() passes each snapshot through backend_report(), which adds the
 * ratios from derive() and the contradiction texts, then adds the host-wide figures. to_body()
 * serialises what to_json() makes of the result. A missing figure travels as an empty optional
 * through each step and becomes null only when written. Nothing is shared between calls.
 */
#include "telemetry/engine_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "host/system_figures.hpp"

namespace tarvo::telemetry {
namespace {

using nlohmann::json;

// Treats NaN and infinity like a missing value, so later steps have one absent case to handle.
std::optional<double> finite(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// part / whole; absent unless both are present, whole is above 0 and the quotient is finite.
std::optional<double> ratio(std::optional<double> part, std::optional<double> whole) {
  // Written as !(x > 0) so that a NaN whole is rejected along with zero and negatives.
  if (!part || !whole || !(*whole > 0)) return std::nullopt;
  return finite(*part / *whole);
}

// The sum of the finish counts that are present; absent when none is.
std::optional<double> finished_total(const telemetry::Snapshot& s) {
  // Starts absent, so "no counts at all" differs from a total of 0. With stop 90, length 10 and no
  // abort count the total is 100, which gives a truncation rate of 0.1 and no abandon rate.
  std::optional<double> total;
  for (const auto& count : {s.finished_stop, s.finished_length, s.finished_abort}) {
    if (count) total = total.value_or(0.0) + *count;
  }
  return total;
}

// The branch is chosen at compile time because std::isfinite does not accept strings. Integers
// take the second branch and stay integers in the JSON.
template <class T>
json or_null(const std::optional<T>& value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (value && std::isfinite(*value)) return json(*value);
    return json(nullptr);
  } else {
    return value ? json(*value) : json(nullptr);
  }
}

json derived_json(const Derived& d) {
  return {
      {"kv_pressure", or_null(d.kv_pressure)},
      {"truncation_rate", or_null(d.truncation_rate)},
      {"abandon_rate", or_null(d.abandon_rate)},
      {"prefill_share", or_null(d.prefill_share)},
      {"host_memory_used", or_null(d.host_memory_used)},
  };
}

// load_per_cpu is worked out here from the two figures above it and is not stored, so it cannot
// disagree with them.
json system_json(const SystemFigures& s) {
  return {
      {"cpus", or_null(s.cpus)},
      {"load_1m", or_null(s.load_1m)},
      {"load_per_cpu", or_null(s.load_per_cpu())},
      {"memory_total_mib", or_null(s.memory_total_mib)},
      {"memory_available_mib", or_null(s.memory_available_mib)},
  };
}

// contradicts_plan is an empty array when there is nothing to report, not null.
json backend_json(const BackendReport& b) {
  return {
      {"backend", b.backend},
      {"telemetry", to_json(b.telemetry)},
      {"derived", derived_json(b.derived)},
      {"contradicts_plan", b.contradicts_plan},
  };
}

}  // namespace

Targets telemetry_targets(const router::Router& router) {
  Targets targets;
  // The incumbent is listed first, so its URL wins when both slots carry the same name. The
  // strings are copied, so the result stays valid after the router's lock is released.
  for (const router::Backend* b : {&router.incumbent(), &router.candidate()}) {
    targets.emplace(b->name, b->base_url);  // a repeated name keeps its first URL
  }
  return targets;
}

std::optional<double> host_memory_used(const host::Support& support) {
  return finite(host::largest_memory_fraction(support));
}

Derived derive(const telemetry::Snapshot& s, std::optional<double> host_memory) {
  Derived d;
  // Exactly 0.9 already counts as pressure. A missing or non-finite figure leaves the flag absent,
  // which is not the same as false.
  if (const auto kv = finite(s.kv_cache_used)) d.kv_pressure = *kv >= 0.9;
  const auto total = finished_total(s);
  d.truncation_rate = ratio(s.finished_length, total);
  d.abandon_rate = ratio(s.finished_abort, total);
  // Both times are needed, as one alone says nothing about the share. 30 ms of prefill and 90 ms
  // of decode give 0.25; two zeros give a zero denominator and so no share.
  if (s.prefill_ms && s.decode_ms) {
    d.prefill_share = ratio(s.prefill_ms, *s.prefill_ms + *s.decode_ms);
  }
  d.host_memory_used = finite(host_memory);
  return d;
}

// A load of 6 on 8 CPUs gives 0.75. A NaN load passes through here; host_starvation() ignores it
// and or_null() writes it as null.
std::optional<double> SystemFigures::load_per_cpu() const {
  if (!cpus || !load_1m) return std::nullopt;
  return *load_1m / static_cast<double>(*cpus);
}

SystemFigures read_system_figures() {
  SystemFigures s;
  s.cpus = host::usable_cpus();
  s.load_1m = host::read_loadavg();
  const host::Memory memory = host::read_meminfo();
  s.memory_total_mib = memory.total_mib;
  s.memory_available_mib = memory.available_mib;
  return s;
}

std::optional<std::string> host_starvation(std::optional<double> load_per_cpu,
                                           const host::Support& support) {
  const auto* available = std::get_if<host::Available>(&support);
  // The check for an empty device list also protects the dereference below, since max_element
  // would return the end iterator.
  if (!load_per_cpu || !available || available->devices.empty()) return std::nullopt;
  if (!(*load_per_cpu >= 0.9)) return std::nullopt;  // a NaN load never fires
  // One busy device is enough to keep the text away, however idle the others are. At a load of
  // 0.95, devices at 10% and 40% give the text with 40%; devices at 10% and 50% give none.
  const auto busiest = std::max_element(available->devices.begin(), available->devices.end(),
                                        [](const host::Device& a, const host::Device& b) {
                                          return a.utilisation_pct < b.utilisation_pct;
                                        });
  if (!(busiest->utilisation_pct < 50)) return std::nullopt;
  return fmt::format(
      "the host is at {:.2f} load per CPU while the busiest accelerator is only {}% utilised. The "
      "GPU is waiting on the host \u2014 tokenisation, sampling or data loading \u2014 and a "
      "bigger card will not fix that.",
      *load_per_cpu, busiest->utilisation_pct);
}

BackendReport backend_report(std::string name, telemetry::Snapshot snapshot,
                             const host::Support& support) {
  // The plan is inferred from which figures the snapshot carries, not from any configuration.
  const telemetry::Plan plan{.prefix_caching = snapshot.prefix_hit_rate.has_value(),
                             .speculative_decoding = snapshot.draft_acceptance.has_value()};
  BackendReport report;
  report.contradicts_plan = telemetry::contradictions(snapshot, plan);
  if (auto text = host::foreign_memory(support, snapshot.kv_cache_used)) {
    report.contradicts_plan.push_back(std::move(*text));
  }
  // The snapshot has to be read here, before it is moved into the report below.
  report.derived = derive(snapshot, host_memory_used(support));
  report.backend = std::move(name);
  report.telemetry = std::move(snapshot);
  return report;
}

EngineReport assemble(std::vector<std::pair<std::string, telemetry::Snapshot>> scraped,
                      host::Support support, const SystemFigures& system) {
  EngineReport report;
  report.backends.reserve(scraped.size());
  // A non-const reference, so that each name and snapshot can be moved out of `scraped` and not
  // copied.
  for (auto& [name, snapshot] : scraped) {
    report.backends.push_back(backend_report(std::move(name), std::move(snapshot), support));
  }
  report.host_starvation = host_starvation(system.load_per_cpu(), support);
  // Moved last, because every backend_report() call and host_starvation() above still read it.
  report.host = std::move(support);
  report.system = system;
  return report;
}

nlohmann::json to_json(const EngineReport& report) {
  json backends = json::array();
  for (const auto& b : report.backends) backends.push_back(backend_json(b));
  // nlohmann's objects are std::maps: every object's keys come out in ascending byte order.
  return {
      {"backends", std::move(backends)},      {"host", host::to_json(report.host)},
      {"system", system_json(report.system)}, {"host_starvation", or_null(report.host_starvation)},
      {"source", telemetry_source},
  };
}

std::string to_body(const EngineReport& report) {
  // An indent of -1 puts everything on one line, and `false` keeps non-ASCII characters as they
  // are. With the default error handler, dump() would throw on invalid UTF-8 and the whole
  // document would be lost.
  return to_json(report).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarvo::telemetry
