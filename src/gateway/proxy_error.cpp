/*
 * Makes the proxy's own errors through two named constructors; the kind alone selects the wording,
 * status and type that into_response puts together.
 */
#include "gateway/proxy_error.hpp"

#include "common/json_text.hpp"

namespace tarvo::gateway {

ProxyError ProxyError::bad_request(std::string detail) {
  return ProxyError(Kind::bad_request, {}, std::move(detail));
}

ProxyError ProxyError::upstream(std::string backend, std::string error) {
  return ProxyError(Kind::upstream, std::move(backend), std::move(error));
}

// Mirror tasks put this text in their records too, so its wording shows beyond client responses.
std::string ProxyError::text() const {
  if (kind_ == Kind::bad_request) return "invalid request body: " + detail_;
  return "upstream " + backend_ + " unreachable: " + detail_;
}

Response ProxyError::into_response() && {
  return Response::text(status(), "application/json", json_error_body(text(), type()));
}

}  // namespace tarvo::gateway
