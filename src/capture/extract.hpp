#pragma once
// What a capture keeps of an exchange, taken out of the JSON that passes through the gateway.
//
//   request:          request_fields(parsed body)  -> messages, tools, response_format
//   whole answer:     body_parts(bytes)  -> text, tool calls (one parse)
//   streamed answer:  for each event, in order: delta_parts(e) -> its text, appended to the
//                     transcript's text, then its tool call, pushed onto its list
//
// The answer side reads only the first choice: element 0 of "choices", when that is an array
// whose element 0 is an object; its "message" (whole answer) or "delta" (stream event) member
// holds "content" and "tool_calls". A key that occurs twice in one object counts with its last
// value. Nothing here fails: missing, malformed or mistyped JSON gives the empty result. Answer
// bytes are read in one streaming pass that keeps only the strings it returns, so a stream event
// costs one parse and no document tree.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/answer_reader.hpp"
#include "capture/store/request_text.hpp"  // request_fields
#include "common/json_scan.hpp"
#include "sse/decoder.hpp"

namespace tarvo::capture {

struct AnswerParts {
  std::string text;                     // the first choice's message content when a string
  std::vector<std::string> tool_calls;  // its tool calls' function names, non-empty, in order
};

// A whole (non-streamed) answer body.
[[nodiscard]] AnswerParts body_parts(std::string_view body);

struct DeltaParts {
  std::optional<std::string> text;       // the delta's content when a non-empty string
  std::optional<std::string> tool_call;  // the first tool call's non-empty function name
};

// One event of a streamed answer; `Done` gives nothing.
[[nodiscard]] DeltaParts delta_parts(const sse::Event& event);

// The same parts read from the calls of a scan that another reader makes of the event (the
// meter's), so that each event is scanned once: hand a fresh listener to that scan, then take
// `parts` with whether the scan found the event's data to be a JSON object.
class DeltaListener final : public json::Listener {
 public:
  DeltaListener();
  void value(json::Kind kind, const json::Scalar& scalar) override;
  void key(std::string_view key) override;
  void close() override;
  [[nodiscard]] DeltaParts parts(bool scanned);

 private:
  detail::AnswerReader reader_;
};

}  // namespace tarvo::capture
