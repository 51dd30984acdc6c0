#include "control/control.hpp"

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "control/admin_token.hpp"
#include "control/control_error.hpp"
#include "control/phase_listing.hpp"
#include "control/transition.hpp"
#include "common/log.hpp"
#include "gateway/app_state.hpp"
#include "gateway/chat_completions.hpp"
#include "common/text.hpp"

namespace tarvo::control {
namespace {

constexpr std::string_view log_target = "tarvo_gateway::control";
constexpr std::string_view plain_text = "text/plain; charset=utf-8";

proxy::Response json_answer(unsigned status, std::string body) {
  return proxy::Response::text(status, "application/json", std::move(body));
}

proxy::Response refuse(const ControlError& error) {
  return json_answer(error.status(), error.body());
}

std::string_view cluster_label(const std::optional<std::string>& cluster) {
  return cluster ? std::string_view(*cluster) : std::string_view("default");
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string_view essence =
      telemetry::trim(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view type = "application/";
  constexpr std::string_view suffix = "+json";
  if (essence.size() <= type.size() || !ascii_iequals(essence.substr(0, type.size()), type)) {
    return false;
  }
  const std::string_view subtype = essence.substr(type.size());
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  return ascii_iequals(subtype, "json") ||
         (subtype.size() > suffix.size() &&
          ascii_iequals(subtype.substr(subtype.size() - suffix.size()), suffix));
}

Result<PhaseChange, BodyRefusal> extract_phase_change(std::optional<std::string_view> content_type,
                                                      std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return Err{BodyRefusal{415, "Expected request with `Content-Type: application/json`"}};
  }
  auto document = proxy::parse_json_body(body);
  if (!document.ok()) {
    return Err{BodyRefusal{400, "Failed to parse the request body as JSON: " + document.error()}};
  }
  auto change = read_phase_change(*document);
  if (!change.ok()) {
    return Err{BodyRefusal{
        422, "Failed to deserialize the JSON body into the target type: " + change.error()}};
  }
  return std::move(change).value();
}

proxy::Response set_phase(proxy::AppState& state, const proxy::Request& request) {
  // 1. The body, refused the same way whatever token comes with it.
  auto extracted =
      extract_phase_change(proxy::header_value(request.headers, "content-type"), request.body);
  if (!extracted.ok()) {
    const BodyRefusal& refusal = extracted.error();
    return proxy::Response::text(refusal.status, plain_text, refusal.text);
  }
  const PhaseChange change = std::move(extracted).value();

  // 2. The admin token.
  if (!authorized(proxy::header_value(request.headers, "authorization"), state.admin_token())) {
    return refuse({ControlError::Unauthorized{}});
  }
  // 3. The reason.
  if (telemetry::trim(change.reason).empty()) return refuse({ControlError::MissingReason{}});

  // 4-6. Read, check and change under one exclusive hold, so that the check always sees the
  // phase the change replaces.
  std::optional<std::string_view> cluster;
  if (change.cluster) cluster = *change.cluster;
  const std::uint8_t to = change.phase.candidate_percent();
  router::Phase from_phase;
  {
    auto router = state.router().lock();
    from_phase = router->phase_of(cluster);
    const std::uint8_t from = from_phase.candidate_percent();
    if (to > from && !change.confirmed) {
      log::warn(log_target, "refused an unconfirmed escalation",
                {{"cluster", cluster_label(change.cluster)},
                 {"from", static_cast<unsigned>(from)},
                 {"to", static_cast<unsigned>(to)},
                 {"reason", change.reason}});
      return refuse({ControlError::UnconfirmedEscalation{from, to}});
    }
    router->set_phase(cluster, change.phase);
  }

  // 7. The transition, after the router lock is released.
  Transition transition{
      change.cluster, from_phase,       change.phase,  from_phase.candidate_percent(), to,
      change.reason,  change.confirmed, unix_seconds()};
  log::warn(log_target, "phase changed",
            {{"cluster", cluster_label(change.cluster)},
             {"from", static_cast<unsigned>(transition.from_percent)},
             {"to", static_cast<unsigned>(transition.to_percent)},
             {"confirmed", transition.confirmed},
             {"reason", transition.reason}});
  std::string body;
  transition.append_json(body);
  state.record_transition(std::move(transition));
  return json_answer(200, std::move(body));
}

proxy::Response get_phase(const proxy::AppState& state) {
  std::vector<router::PhaseEntry> entries = state.router().lock_shared()->phases();
  return json_answer(200, phase_listing_json(entries));
}

proxy::Response history(const proxy::AppState& state) {
  return json_answer(200, transitions_json(state.transitions()));
}

}  // namespace tarvo::control
