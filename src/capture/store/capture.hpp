#pragma once
// One captured exchange, as it is written to the capture log: a compact JSON object with exactly
// twelve keys in member order. `messages`, `response` and `tools` are redacted by the store
// before the record is written; `redacted` is the report of that redaction.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/redact/redact.hpp"
#include "capture/store/request_text.hpp"

namespace tarvo::capture {

struct Capture {
  std::string request_id;
  std::string model;
  std::string backend;
  nlohmann::json messages;
  std::string response;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::uint64_t duration_ms = 0;
  nlohmann::json tools;
  std::vector<std::string> tool_calls;
  std::optional<std::string> response_format;
  Report redacted;

  // Not part of the record: the request's bytes (a JSON object), when `messages`, `tools` and
  // `response_format` are left to be read from them when the capture is sealed, off the
  // request path. Empty otherwise.
  std::string request_body;

  // The record's compact JSON; with `request`, its texts stand for `messages` and `tools`.
  // Throws nlohmann::json::exception when a text is not valid UTF-8.
  [[nodiscard]] std::string to_json(const RequestText* request = nullptr) const;
};

}  // namespace tarvo::capture
