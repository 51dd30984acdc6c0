#pragma once
// One part at a time of what extraction takes from an answer, for tests and benchmarks that
// look at the text or the tool calls alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/extract.hpp"

namespace tarvo::capture {

inline std::string body_text(std::string_view body) {
  return std::move(body_parts(body).text);
}

inline std::vector<std::string> body_tool_calls(std::string_view body) {
  return std::move(body_parts(body).tool_calls);
}

inline std::optional<std::string> delta_text(const sse::Event& event) {
  return std::move(delta_parts(event).text);
}

inline std::optional<std::string> delta_tool_call(const sse::Event& event) {
  return std::move(delta_parts(event).tool_call);
}

}  // namespace tarvo::capture
