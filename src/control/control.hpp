#pragma once
// The control surface: the only way traffic moves between the incumbent and the candidate.
//
//   POST /control/phase    set_phase   change one route's phase (admin token, reason, and
//                                      `confirmed` for any rise of the candidate's share)
//   GET  /control/phase    get_phase   every route's phase, the default route first
//   GET  /control/history  history     every accepted change, oldest first
//
// set_phase refuses in this order, changing nothing: a body that is not a JSON PhaseChange
// (plain-text 415, 400 or 422, the same with or without a token), then the token (401), then
// a blank reason (400), then an unconfirmed escalation (403). The escalation check and the
// change happen under one exclusive hold of the router lock; the accepted change is then
// logged, kept as a Transition and returned. The admin token is never logged nor answered.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "control/control_surface.hpp"
#include "control/phase_change.hpp"
#include "http/message.hpp"

namespace tarvo::control {

http::Response set_phase(ControlSurface& surface, const http::Request& request);
http::Response get_phase(const ControlSurface& surface);
http::Response history(const ControlSurface& surface);

// A body refused before the handler looks at it: status and plain-text answer.
struct BodyRefusal {
  unsigned status = 400;
  std::string text;
};

// The JSON body extraction of a POST: a content type naming application/json (parameters
// allowed) or another application type with a +json suffix (415 otherwise), well-formed JSON
// (400), and a document that reads as a PhaseChange (422, naming the offending key).
Result<PhaseChange, BodyRefusal> extract_phase_change(std::optional<std::string_view> content_type,
                                                      std::string_view body);

// True for application/json and application/<anything>+json, any case, parameters allowed.
bool is_json_content_type(std::string_view content_type);

}  // namespace tarvo::control
