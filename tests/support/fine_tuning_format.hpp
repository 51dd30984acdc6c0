#pragma once
// A checker of OpenAI's published rules for fine-tuning files of chat models, one JSON line at
// a time (the rules of its fine-tuning guide and of its data-preparation cookbook): a
// "messages" list of messages with known roles and shapes, a known set of keys, the last message
// from the assistant with text, and an optional "tools" list of function definitions. With
// `prompt_only`, a line of prompts for replay: the same rules without the assistant's answer.
//
//   EXPECT_EQ(fine_tuning_problem(line), "");   // "" when the line follows the rules

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

namespace tarvo::test {

namespace fine_tuning_detail {

using nlohmann::json;

// The text member `key` of an object, or "" when it is missing or not text.
inline std::string text_of(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::string content_problem(const json& m) {
  if (!m.contains("content") || m["content"].is_null()) {
    const bool calls = m.contains("tool_calls") || m.contains("function_call");
    return text_of(m, "role") == "assistant" && calls ? "" : "a message without content";
  }
  const json& c = m["content"];
  if (c.is_string()) return "";
  if (!c.is_array() || c.empty()) return "content that is neither text nor a list of parts";
  for (const auto& part : c) {
    if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
      return "a content part without a type";
    }
  }
  return "";
}

inline std::string tool_calls_problem(const json& calls) {
  if (!calls.is_array() || calls.empty()) return "tool_calls that are not a list";
  for (const auto& call : calls) {
    if (!call.is_object() || !call.contains("id") || !call["id"].is_string() ||
        text_of(call, "type") != "function" || !call.contains("function") ||
        !call["function"].is_object() || !call["function"].contains("name") ||
        !call["function"]["name"].is_string() || !call["function"].contains("arguments") ||
        !call["function"]["arguments"].is_string()) {
      return "a tool call without id, type function, name and arguments";
    }
  }
  return "";
}

inline std::string message_problem(const json& m) {
  static const std::set<std::string> roles = {"system", "developer", "user", "assistant", "tool"};
  static const std::set<std::string> keys = {"role",       "content",      "name",
                                             "tool_calls", "tool_call_id", "function_call",
                                             "weight",     "refusal"};
  if (!m.is_object()) return "a message that is not an object";
  if (!m.contains("role") || !m["role"].is_string() || roles.count(m["role"]) == 0) {
    return "a message without a known role";
  }
  for (const auto& [key, value] : m.items()) {
    if (keys.count(key) == 0) return "a message with the unknown key " + key;
  }
  if (auto p = content_problem(m); !p.empty()) return p;
  if (m.contains("name") && !m["name"].is_string()) return "a name that is not text";
  if (m.contains("weight") &&
      (m["role"] != "assistant" || !(m["weight"] == 0 || m["weight"] == 1))) {
    return "a weight other than 0 or 1 on an assistant message";
  }
  if (m.contains("tool_calls")) {
    if (m["role"] != "assistant") return "tool calls outside an assistant message";
    if (auto p = tool_calls_problem(m["tool_calls"]); !p.empty()) return p;
  }
  if (m["role"] == "tool" && (!m.contains("tool_call_id") || !m["tool_call_id"].is_string())) {
    return "a tool message without tool_call_id";
  }
  return "";
}

inline std::string tools_problem(const json& tools) {
  static const std::regex name_rule("^[a-zA-Z0-9_-]{1,64}$");
  if (!tools.is_array() || tools.empty()) return "tools that are not a list";
  for (const auto& tool : tools) {
    if (!tool.is_object() || text_of(tool, "type") != "function" || !tool.contains("function") ||
        !tool["function"].is_object()) {
      return "a tool that is not a function";
    }
    const json& f = tool["function"];
    if (!f.contains("name") || !f["name"].is_string() ||
        !std::regex_match(f["name"].get<std::string>(), name_rule)) {
      return "a function without a valid name";
    }
    if (f.contains("description") && !f["description"].is_string()) {
      return "a description that is not text";
    }
    if (f.contains("parameters") && !f["parameters"].is_object()) {
      return "parameters that are not an object";
    }
  }
  return "";
}

}  // namespace fine_tuning_detail

inline std::string fine_tuning_problem(const std::string& line, bool prompt_only = false) {
  using fine_tuning_detail::json;
  const json doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "not a JSON object";
  for (const auto& [key, value] : doc.items()) {
    if (key != "messages" && key != "tools" && key != "parallel_tool_calls") {
      return "the unknown key " + key;
    }
  }
  if (!doc.contains("messages") || !doc["messages"].is_array() || doc["messages"].empty()) {
    return "no messages";
  }
  for (const auto& m : doc["messages"]) {
    if (auto p = fine_tuning_detail::message_problem(m); !p.empty()) return p;
  }
  if (doc.contains("tools")) {
    if (auto p = fine_tuning_detail::tools_problem(doc["tools"]); !p.empty()) return p;
  }
  const json& last = doc["messages"].back();
  if (!prompt_only) {
    if (last["role"] != "assistant") return "the last message is not the assistant's";
    if (!last.contains("content") || !last["content"].is_string() ||
        last["content"].get<std::string>().empty()) {
      return "the assistant's last message has no text";
    }
  }
  return "";
}

}  // namespace tarvo::test
