/*
 * Turns a failed request into its message text and JSON error response. The two factories fix the
 * kind, which text uses to choose the wording.
 */
#include "gateway/gateway_error.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::proxy {

ProxyError ProxyError::bad_request(std::string detail) {
  return ProxyError(Kind::bad_request, {}, std::move(detail));
}

ProxyError ProxyError::upstream(std::string backend, std::string error) {
  return ProxyError(Kind::upstream, std::move(backend), std::move(error));
}

std::string ProxyError::text() const {
  if (kind_ == Kind::bad_request) return "invalid request body: " + detail_;
  return "upstream " + backend_ + " unreachable: " + detail_;
}

Response ProxyError::into_response() && {
  return Response::text(status(), "application/json", error_body(text(), type()));
}

std::string error_body(std::string_view message, std::string_view type) {
  nlohmann::json inner = nlohmann::json::object();
  inner["message"] = message;
  inner["type"] = type;
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  // Invalid UTF-8, such as bytes quoted in a detail, becomes replacement characters; the default
  // handler would throw while the error is being answered.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarvo::proxy
