#pragma once
// GET /metrics: the gateway's figures in the Prometheus text exposition format (0.0.4), summed
// from the per-thread counters at each scrape, with the process's standard figures from /proc.
//
//   tarvo_build_info{version}                 tarvo_requests_total{backend,code,streaming}
//   tarvo_request_duration_seconds            tarvo_stream_first_byte_seconds
//   tarvo_tokens_total{backend,kind}          tarvo_unreported_answers_total{backend}
//   tarvo_mirrors_total{backend,outcome}      tarvo_captures_total{outcome}
//   tarvo_capture_backlog                     tarvo_route_phase{route,phase}
//   tarvo_route_candidate_percent{route}      tarvo_transitions_total
//   tarvo_connections_open                    tarvo_connections_refused_total
//   process_cpu_seconds_total  process_resident_memory_bytes  process_open_fds
//   process_max_fds  process_start_time_seconds
//
// Routes are "default" for the default route and the cluster's name otherwise (a cluster that
// is itself named "default" is written "default (cluster)", so the two never share a series).
// The router's shared lock is held only to copy the phase listing.

#include "gateway/app_state.hpp"

namespace tarvo::gateway {

Response prometheus_metrics(const AppState& state);

}  // namespace tarvo::gateway
