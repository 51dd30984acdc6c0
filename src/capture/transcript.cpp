/*
 * Gathers the pieces of a streamed answer under one byte limit for text and one for tool names;
 * add runs for each event, and over_limit judges by the running totals alone.
 */
#include "capture/transcript.hpp"

#include "capture/store/store_error.hpp"
#include "common/limits.hpp"

namespace tarvo::capture {

void Transcript::add(DeltaParts parts) {
  constexpr std::uint64_t limit = limits::redact_scan_limit;
  if (parts.text) {
    text_bytes += parts.text->size();
    if (text_bytes <= limit) {
      text += *parts.text;
    } else if (!text.empty()) {
      // The swap frees the buffer, which clear() would usually keep. The total never shrinks, so
      // once past the limit the text stays empty.
      std::string().swap(text);
    }
  }
  if (parts.tool_call) {
    tool_call_bytes += parts.tool_call->size();
    if (tool_call_bytes <= limit) {
      tool_calls.push_back(std::move(*parts.tool_call));
    } else if (!tool_calls.empty()) {
      std::vector<std::string>().swap(tool_calls);
    }
  }
}

std::optional<std::string> Transcript::over_limit() const {
  if (text_bytes > limits::redact_scan_limit) {
    return StoreError(StoreError::Refused{{text_bytes, {}}}).message();
  }
  if (tool_call_bytes > limits::redact_scan_limit) {
    return "capture dropped: the answer's tool names are " + std::to_string(tool_call_bytes) +
           " bytes, above the " + std::to_string(limits::redact_scan_limit) + " byte limit";
  }
  return std::nullopt;
}

}  // namespace tarvo::capture
