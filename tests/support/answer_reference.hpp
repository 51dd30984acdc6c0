#pragma once
// The answer-extraction rules applied to a document parsed whole by the JSON library, step by
// step, to hold the one-pass reader to.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "capture/extract.hpp"

namespace tarvo::capture::reference {

// Whether the library reads `text` as one JSON document (it would stop at a NUL byte, which no
// JSON text holds: such a text counts as unreadable).
inline bool readable_json(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
}

// The first choice's `member` ("message" or "delta"): its string content and the non-empty
// string names of its tool calls' functions; nothing for a text that is not JSON.
inline AnswerParts reference_parts(std::string_view text, const char* member) {
  using json = nlohmann::json;
  AnswerParts out;
  if (!readable_json(text)) return out;
  const json doc = json::parse(text);
  if (!doc.is_object()) return out;
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return out;
  const json& first = (*choices)[0];
  if (!first.is_object()) return out;
  auto message = first.find(member);
  if (message == first.end() || !message->is_object()) return out;
  if (auto content = message->find("content"); content != message->end() && content->is_string()) {
    out.text = content->get<std::string>();
  }
  auto calls = message->find("tool_calls");
  if (calls == message->end() || !calls->is_array()) return out;
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    if (!name->get<std::string>().empty()) out.tool_calls.push_back(name->get<std::string>());
  }
  return out;
}

}  // namespace tarvo::capture::reference
