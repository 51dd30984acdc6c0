/*
 * Builds the whole metrics page anew for each call. The request path's counters come first, then
 * mirrors, captures, routes, transitions, connections and process figures, all appended to one
 * Exposition whose text becomes the response. The figures are read one after another while the
 * gateway keeps working, so they are not a snapshot of a single moment.
 */
#include "gateway/metrics_page.hpp"

#include <array>

#include "common/version.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_figures.hpp"

namespace tarvo::gateway {
namespace {

// A phase whose tag is not in this list would show as 0 on all five samples, so a new phase needs
// an entry here.
constexpr std::array<std::string_view, 5> phase_tags = {"off", "shadow", "canary", "cut", "split"};

void write_mirrors(const Mirrors& mirrors, metrics::Exposition& out) {
  // Pairs each outcome with its label, so the labels do not depend on the enum's order or values.
  static constexpr std::array<std::pair<Mirrors::Outcome, std::string_view>, 4> outcomes = {{
      {Mirrors::Outcome::ok, "ok"},
      {Mirrors::Outcome::failed, "failed"},
      {Mirrors::Outcome::deadline, "deadline"},
      {Mirrors::Outcome::shed, "shed"},
  }};
  out.family("tarvo_mirrors_total", "counter",
             "Mirrored copies of requests that ended, by mirror backend and outcome");
  for (const auto& [outcome, name] : outcomes) {
    out.sample("tarvo_mirrors_total", {{"backend", "candidate"}, {"outcome", name}},
               mirrors.ended(outcome));
  }
}

void write_routes(const AppState& state, metrics::Exposition& out) {
  // Copies the phases in one statement; the temporary lock ends with it, so the router is not held
  // while the page is written.
  const std::vector<router::PhaseEntry> phases = state.router().lock_shared()->phases();
  auto route_name = [](const router::PhaseEntry& entry) -> std::string {
    if (!entry.cluster) return "default";
    // A cluster that is itself called "default" gets another label, since it would otherwise
    // produce the same series as the default route, and a series may appear only once on a page.
    return *entry.cluster == "default" ? "default (cluster)" : *entry.cluster;
  };
  out.family("tarvo_route_phase", "gauge",
             "1 for each route's current phase, 0 for the others (route \"default\": the default "
             "route)");
  for (const auto& entry : phases) {
    const std::string route = route_name(entry);
    // Writes a sample for each tag, not just the current one: a route in "canary" gives 1 for
    // canary and 0 for the other four. The old phase thus drops to 0 after a change instead of
    // going stale.
    for (std::string_view tag : phase_tags) {
      out.sample("tarvo_route_phase", {{"route", route}, {"phase", tag}},
                 std::uint64_t{entry.phase.tag() == tag ? 1U : 0U});
    }
  }
  out.family("tarvo_route_candidate_percent", "gauge",
             "The share of each route's requests that the candidate serves, 0 to 100");
  // A second pass over the routes, because the text format wants all samples of a family together
  // under its header.
  for (const auto& entry : phases) {
    out.sample("tarvo_route_candidate_percent", {{"route", route_name(entry)}},
               std::uint64_t{entry.phase.candidate_percent()});
  }
}

void write_optional(metrics::Exposition& out, std::string_view name, std::string_view type,
                    std::string_view help, std::optional<double> value) {
  // Returning before family() leaves out the header too, so no family appears without a sample.
  if (!value) return;  // absent is not zero: a figure that could not be read is left out
  out.family(name, type, help);
  out.sample(name, {}, *value);
}

void write_process(metrics::Exposition& out) {
  // A single read supplies all five figures, and each one can be missing without affecting the
  // rest.
  const metrics::ProcessFigures p = metrics::read_process_figures();
  write_optional(out, "process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.", p.cpu_seconds);
  write_optional(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 p.resident_bytes);
  write_optional(out, "process_open_fds", "gauge", "Number of open file descriptors.",
                 p.open_fds);
  write_optional(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 p.max_fds);
  write_optional(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.", p.start_time_seconds);
}

}  // namespace

Response prometheus_metrics(const AppState& state) {
  metrics::Exposition out;
  out.family("tarvo_build_info", "gauge", "Always 1; the version of this gateway as a label");
  // The value carries nothing; the version is in the label, where queries can join on it.
  out.sample("tarvo_build_info", {{"version", version()}}, std::uint64_t{1});

  state.metrics().write(out);
  write_mirrors(state.mirrors(), out);

  const capture::CaptureOutcomes captures = capture::capture_outcomes();
  out.family("tarvo_captures_total", "counter",
             "Captures of exchanges written to the capture log (stored) or dropped (not_stored)");
  out.sample("tarvo_captures_total", {{"outcome", "stored"}}, captures.stored);
  out.sample("tarvo_captures_total", {{"outcome", "not_stored"}}, captures.not_stored);
  out.family("tarvo_capture_backlog", "gauge",
             "Captures handed to the capture pipeline and not yet written or dropped");
  out.sample("tarvo_capture_backlog", {}, std::uint64_t{state.capture_backlog()});

  write_routes(state, out);
  out.family("tarvo_transitions_total", "counter", "Phase changes accepted since start");
  // The total is the length of the transition list, so it works as a counter only while entries
  // are never removed from that list.
  out.sample("tarvo_transitions_total", {},
             std::uint64_t{state.control().transitions().size()});

  // The two relaxed loads below are independent, so the open and refused figures may be from
  // slightly different moments.
  const http::ServerCounters& connections = *state.server_counters();
  out.family("tarvo_connections_open", "gauge", "Client connections open now");
  out.sample("tarvo_connections_open", {},
             std::uint64_t{connections.open.load(std::memory_order_relaxed)});
  out.family("tarvo_connections_refused_total", "counter",
             "Client connections closed at once: at the connection cap or out of descriptors");
  out.sample("tarvo_connections_refused_total", {},
             connections.refused.load(std::memory_order_relaxed));

  write_process(out);
  // Taking the text uses up out, so every family must be appended before this line.
  return Response::text(200, metrics::exposition_content_type, std::move(out).text());
}

}  // namespace tarvo::gateway
