#pragma once
// POST /v1/chat/completions: parse the body just enough (model, stream flag), let the router
// pick the serving backend (and a mirror), forward, and answer with the backend's status and
// bytes unchanged — whole, or relayed chunk by chunk as they arrive for a streamed request.
// Every answered request leaves a Record; one that got no backend answer leaves none.
//
// Headers of a forwarded answer, in order: the backend's first content-type (a whole answer
// without one gets application/octet-stream), cache-control "no-cache" and x-accel-buffering
// "no" when the client asked for a stream, x-tarvo-backend with the served backend's name.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/http_names.hpp"

namespace tarvo::gateway {

class AppState;

asio::awaitable<Response> chat_completions(std::shared_ptr<AppState> state, Request request);

// What the handler reads from a request body: "model" when a string, else "unknown"; whether
// "stream" is exactly true. As in a parsed document, the last of repeated members counts.
struct BodyFacts {
  std::string model = "unknown";
  bool streaming = false;

  friend bool operator==(const BodyFacts&, const BodyFacts&) = default;
};

// From a parsed document (any JSON value).
BodyFacts body_facts(const nlohmann::json& document);

// From the body's bytes in one pass, building no document: the facts when the body is a JSON
// object the full parse (parse_json_body) accepts, nesting within limits::max_json_depth;
// nothing otherwise — any other value, or text that is not JSON (the full parse then decides,
// and words the error).
std::optional<BodyFacts> scan_body_facts(std::string_view body);

// What the handler reads from a request before routing it.
struct RequestFacts {
  std::string model;                      // "model" when a string, else "unknown"
  bool streaming = false;                 // "stream" is exactly true
  std::optional<std::string> cluster;     // x-tarvo-cluster, when printable
  std::optional<std::string> request_id;  // x-request-id, when printable
  std::string bucketing_key;              // the request id when present, else the model
};

RequestFacts request_facts(BodyFacts body, const Headers& headers);
RequestFacts request_facts(const nlohmann::json& document, const Headers& headers);

// The first value of a header when every byte is a tab or visible ASCII (0x20 to 0x7E).
std::optional<std::string> printable_header(const Headers& headers, std::string_view lower_name);

}  // namespace tarvo::gateway
