#pragma once
// The request proxy's own errors: a body that is not JSON (400), or no answer obtained from a
// backend (502). Errors a backend answers with are not ProxyErrors: they pass through.
//
// HTTP form: {"error":{"message":<text()>,"type":<type>}}, compact, content-type
// application/json, and no x-tarvo-backend header.

#include <string>

#include "gateway/http_names.hpp"

namespace tarvo::gateway {

class ProxyError {
 public:
  enum class Kind { bad_request, upstream };

  // The request body could not be read as JSON; `detail` says why.
  static ProxyError bad_request(std::string detail);
  // `backend` (its name) gave no answer; `error` is the outbound client's text.
  static ProxyError upstream(std::string backend, std::string error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // "invalid request body: {detail}" or "upstream {name} unreachable: {error}".
  [[nodiscard]] std::string text() const;
  [[nodiscard]] unsigned status() const { return kind_ == Kind::bad_request ? 400 : 502; }
  [[nodiscard]] const char* type() const {
    return kind_ == Kind::bad_request ? "invalid_request_error" : "upstream_error";
  }
  [[nodiscard]] Response into_response() &&;

 private:
  ProxyError(Kind kind, std::string backend, std::string detail)
      : kind_(kind), backend_(std::move(backend)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string backend_;  // upstream only
  std::string detail_;
};

}  // namespace tarvo::gateway
