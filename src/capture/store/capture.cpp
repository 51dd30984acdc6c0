#include "capture/store/capture.hpp"

namespace tarvo::capture {
namespace {

// Appends `"key":value` (with a leading comma after the first member).
template <class Json>
void member(std::string& out, std::string_view key, const Json& value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  out += value.dump();
}

nlohmann::json optional_json(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string Capture::to_json() const {
  nlohmann::ordered_json report;
  capture::to_json(report, redacted);

  std::string out;
  out.reserve(256 + request_id.size() + model.size() + backend.size() + response.size());
  out += '{';
  member(out, "request_id", nlohmann::json(request_id));
  member(out, "model", nlohmann::json(model));
  member(out, "backend", nlohmann::json(backend));
  member(out, "messages", messages);
  member(out, "response", nlohmann::json(response));
  member(out, "prompt_tokens", optional_json(prompt_tokens));
  member(out, "completion_tokens", optional_json(completion_tokens));
  member(out, "duration_ms", nlohmann::json(duration_ms));
  member(out, "tools", tools);
  member(out, "tool_calls", nlohmann::json(tool_calls));
  member(out, "response_format", optional_json(response_format));
  member(out, "redacted", report);
  out += '}';
  return out;
}

}  // namespace tarvo::capture
