/*
 * Maps each method and path to a handler and builds the small fixed or state-only responses
 * itself. Handlers whose answer is ready co_return it at once, while work that waits is awaited or
 * passed on as the awaitable of the function doing it. Handlers that need the state capture a
 * shared_ptr copy, so the table keeps the state alive after `app` returns.
 */
#include "gateway/route_table.hpp"

#include "common/json_text.hpp"
#include "control/control.hpp"
#include "gateway/chat_completions.hpp"
#include "gateway/engine_handler.hpp"
#include "gateway/metrics_page.hpp"
#include "gateway/pass_through.hpp"
#include "gateway/mirror.hpp"
#include "gateway/scorer.hpp"
#include "runtime/blocking.hpp"

namespace tarvo::assets {
// Without `extern` a namespace-scope const has internal linkage, and this would be a separate,
// empty view.
extern const std::string_view console_html;
}

namespace tarvo::gateway {

Response healthz() {
  return Response::text(200, "text/plain; charset=utf-8", "ok");
}

Response console() {
  return Response::text(200, "text/html; charset=utf-8", std::string(assets::console_html));
}

Response records(const AppState& state) {
  return Response::text(200, "application/json", json_array(state.records()));
}

http::HandlerTable app(std::shared_ptr<AppState> state, bool pass_through) {
  using http::Method;
  http::HandlerTable routes;
  routes.add(Method::post, "/v1/chat/completions",
             [state](Request request) { return chat_completions(state, std::move(request)); });
  routes.add(Method::get, "/healthz",
             [](Request) -> asio::awaitable<Response> { co_return healthz(); });
  // For load balancers: "ok" while serving. Once a stop begins the listener is closed, so a
  // probe is refused at connect, which every balancer reads as not ready.
  routes.add(Method::get, "/readyz",
             [](Request) -> asio::awaitable<Response> { co_return healthz(); });
  // A coroutine lambda reads its captures through the closure, not its own frame, so the stored
  // handler must outlive the calls it starts.
  routes.add(Method::get, "/metrics", [state](Request) -> asio::awaitable<Response> {
    co_return prometheus_metrics(*state);
  });
  routes.add(Method::get, "/metrics/requests",
             [state](Request) -> asio::awaitable<Response> { co_return records(*state); });
  routes.add(Method::get, "/metrics/mirrors", [state](Request) -> asio::awaitable<Response> {
    co_return mirror_records(state->mirrors());
  });
  routes.add(Method::get, "/metrics/agreement", [state](Request) {
    return agreement_figures(state->scorer(), state->blocking_pool());
  });
  routes.add(Method::get, "/control/phase", [state](Request) -> asio::awaitable<Response> {
    co_return control::get_phase(state->control());
  });
  routes.add(Method::post, "/control/phase", [state](Request request) -> asio::awaitable<Response> {
    // With a state store the change waits on the store's commit: on the blocking pool.
    if (state->control().store() == nullptr) co_return control::set_phase(state->control(), request);
    // The closure owns the request and a share of the state while the pool thread works. The task
    // is named before it is awaited because g++ 12 destroys such a temporary twice.
    auto task = runtime::run_blocking(state->blocking_pool(), [state, request = std::move(request)] {
      return control::set_phase(state->control(), request);
    });
    co_return co_await std::move(task);
  });
  routes.add(Method::get, "/control/history", [state](Request) -> asio::awaitable<Response> {
    co_return control::history(state->control());
  });
  routes.add(Method::get, "/metrics/engine", [state](Request) { return engine_telemetry(state); });
  routes.add(Method::get, "/", [](Request) -> asio::awaitable<Response> { co_return console(); });
  if (pass_through) {
    // The handler qualifies `gateway::pass_through` because the bool parameter of the same name
    // hides the function.
    routes.add_prefix(std::string(pass_through_prefix), [state](Request request) {
      return gateway::pass_through(state, std::move(request));
    });
  }
  return routes;
}

}  // namespace tarvo::gateway
