#pragma once
// The gateway's routes over the shared state:
//
//   POST /v1/chat/completions   chat_completions      GET /metrics/requests   records
//   GET  /healthz               "ok"                  GET /                   the console page
//   GET  /metrics/mirrors       mirror_records        GET /control/phase      get_phase
//   POST /control/phase         set_phase             GET /control/history    history
//   GET  /metrics/engine        engine_telemetry      GET /metrics            prometheus_metrics
//
// Every other path is the server's 404, a known path with another method its 405.

#include <memory>

#include "gateway/app_state.hpp"
#include "http/server.hpp"

namespace tarvo::gateway {

// With `pass_through`, every other path under /v1/ goes to `pass_through` (pass_through.hpp).
http::HandlerTable app(std::shared_ptr<AppState> state, bool pass_through = false);

// The handlers that need no more than the state, for tests.
Response healthz();
Response console();
Response records(const AppState& state);

}  // namespace tarvo::gateway
