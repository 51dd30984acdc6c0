/*
 * Answers the control requests by reading or changing what the surface holds. A phase change goes
 * from body extraction through the token and reason checks to one of two paths: with a store
 * attached, its commit decides and the local copy follows; without one, the router is checked and
 * changed under its lock. Both paths log through `accepted` and answer with the transition's JSON.
 * A refusal of the body is plain text, while later refusals carry the status and JSON body of a
 * ControlError.
 */
#include "control/control.hpp"

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/json_body.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "control/admin_token.hpp"
#include "control/change_check.hpp"
#include "control/control_error.hpp"
#include "control/phase_listing.hpp"
#include "control/transition.hpp"

namespace tarvo::control {
namespace {

constexpr std::string_view log_target = "tarvo_gateway::control";
constexpr std::string_view plain_text = "text/plain; charset=utf-8";

http::Response json_answer(unsigned status, std::string body) {
  return http::Response::text(status, "application/json", std::move(body));
}

http::Response refuse(const ControlError& error) {
  return json_answer(error.status(), error.body());
}

std::string_view cluster_label(const std::optional<std::string>& cluster) {
  return cluster ? std::string_view(*cluster) : std::string_view("default");
}

// Logs and answers a refused escalation (the only refusal check_change makes).
http::Response refuse_escalation(const PhaseChange& change, const ControlError& error) {
  // std::get throws when the error holds another variant, so a new kind of refusal in check_change
  // must be handled here as well.
  const auto& shares = std::get<ControlError::UnconfirmedEscalation>(error.value);
  log::warn(log_target, "refused an unconfirmed escalation",
            {{"cluster", cluster_label(change.cluster)},
             {"from", static_cast<unsigned>(shares.from)},
             {"to", static_cast<unsigned>(shares.to)},
             {"reason", change.reason}});
  return refuse(error);
}

// Logs "phase changed" for an accepted transition and returns its JSON.
std::string accepted(const Transition& transition) {
  log::warn(log_target, "phase changed",
            {{"cluster", cluster_label(transition.cluster)},
             {"from", static_cast<unsigned>(transition.from_percent)},
             {"to", static_cast<unsigned>(transition.to_percent)},
             {"confirmed", transition.confirmed},
             {"reason", transition.reason}});
  std::string body;
  transition.append_json(body);
  return body;
}

// With a state store: the store judges and records the change in one transaction against the
// phase it holds (which every instance shares); this process applies it only once committed.
// Nothing changes anywhere when the store cannot be reached.
http::Response set_phase_in_store(ControlSurface& surface, const PhaseChange& change,
                                  std::uint64_t at) {
  auto committed = surface.store()->commit(change, at);
  // Two results are nested: the outer one fails when the engine could not do its work (503), the
  // inner one when the change itself was judged and refused (403).
  if (!committed.ok()) {
    surface.note_store(ControlSurface::StoreUse::commit, committed.error().reason);
    return refuse({ControlError::StoreUnavailable{committed.error().reason}});
  }
  // Noted before the verdict is looked at, because even a refused change shows that the store
  // answered.
  surface.note_store(ControlSurface::StoreUse::commit, std::nullopt);
  if (!committed->ok()) return refuse_escalation(change, committed->error());
  const Committed& done = committed->value();
  // Catching up is tried first because it also brings changes other instances committed earlier,
  // in order. Only when that read fails is this one change applied directly, and then only if it
  // is the next position.
  if (!surface.catch_up().ok()) surface.apply_committed(done);
  // The history is not touched here: catch_up or apply_committed adds the transition, and
  // recording it again would list it twice.
  return json_answer(200, accepted(done.transition));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ';', find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" is cut to "application/json".
  const std::string_view essence = text::trim(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view type = "application/";
  constexpr std::string_view suffix = "+json";
  // The size test comes first so that the prefix comparison has enough bytes, and a bare
  // "application/" with no subtype is refused.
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
  // The content type is judged before the body is parsed, so a wrong type gives 415 even when the
  // JSON is malformed too.
  if (!content_type || !is_json_content_type(*content_type)) {
    return Err{BodyRefusal{415, "Expected request with `Content-Type: application/json`"}};
  }
  auto document = parse_json_body(body);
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

http::Response set_phase(ControlSurface& surface, const http::Request& request) {
  // 1. The body, refused the same way whatever token comes with it.
  auto extracted =
      extract_phase_change(http::header_value(request.headers, "content-type"), request.body);
  if (!extracted.ok()) {
    const BodyRefusal& refusal = extracted.error();
    return http::Response::text(refusal.status, plain_text, refusal.text);
  }
  const PhaseChange change = std::move(extracted).value();

  // 2. The admin token.
  if (!authorized(http::header_value(request.headers, "authorization"), surface.admin_token())) {
    return refuse({ControlError::Unauthorized{}});
  }
  // 3. The reason.
  if (text::trim(change.reason).empty()) return refuse({ControlError::MissingReason{}});

  const std::uint64_t at = unix_seconds();
  if (surface.store() != nullptr) return set_phase_in_store(surface, change, at);

  // 4-6. Read, check and change under one exclusive hold, so that the check always sees the
  // phase the change replaces.
  std::optional<std::string_view> cluster;
  // A view into `change`, which lives until the function returns; left empty, it selects the
  // default route.
  if (change.cluster) cluster = *change.cluster;
  // Declared outside the block so that the transition outlives the lock, and optional because it
  // has no value until the check has passed.
  std::optional<Transition> transition;
  {
    auto router = surface.router().lock();
    auto checked = check_change(router->phase_of(cluster), change, at);
    if (!checked.ok()) return refuse_escalation(change, checked.error());
    // Reached only after the check succeeded, so a refusal leaves the router as it was.
    router->set_phase(cluster, change.phase);
    transition = std::move(checked).value();
  }

  // 7. The transition, after the router lock is released.
  std::string body = accepted(*transition);
  // Moves the transition away, so the answer's JSON has to be built before this.
  surface.record_transition(std::move(*transition));
  return json_answer(200, std::move(body));
}

http::Response get_phase(const ControlSurface& surface) {
  // The shared lock is a temporary that ends with this statement; the entries are held by value,
  // so the JSON is built without holding up phase changes.
  std::vector<router::PhaseEntry> entries = surface.router().lock_shared()->phases();
  return json_answer(200, phase_listing_json(entries));
}

http::Response history(const ControlSurface& surface) {
  return json_answer(200, transitions_json(surface.transitions()));
}

}  // namespace tarvo::control
