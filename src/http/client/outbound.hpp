#pragma once
// What the outbound client is asked to send, and how it can fail.

#include <chrono>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace tarvo::http {

struct ClientError {
  enum class Kind {
    failed,     // no answer, or the body broke off
    timed_out,  // the request's time limit passed
    too_large,  // the body exceeded the reader's cap
  };
  Kind kind = Kind::failed;
  std::string message;

  // The error of a request whose time limit of `limit` passed.
  static ClientError timed_out_after(std::chrono::milliseconds limit) {
    return {Kind::timed_out,
            "Operation timed out after " + std::to_string(limit.count()) + " milliseconds"};
  }
};

struct OutboundRequest {
  std::string method = "GET";  // "GET", "POST", or another method (never "HEAD")
  std::string url;
  Headers headers;   // sent after the client's own defaults; an empty value is sent empty
  std::string body;  // sent with POST, and with any other method but GET when not empty
  // Covers connecting, sending, waiting and reading the whole body.
  std::optional<std::chrono::milliseconds> time_limit;
};

// Whether `request` carries its body (and a content-length).
inline bool sends_body(const OutboundRequest& request) {
  return request.method == "POST" || (request.method != "GET" && !request.body.empty());
}

}  // namespace tarvo::http
