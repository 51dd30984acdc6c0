/*
 * Writes one capture as a compact JSON object straight into a string, without building a JSON tree
 * for the whole record. Small helpers append each key and value, and to_json calls them in a fixed
 * sequence that sets the key order in the log. A text that is not UTF-8 ends the writing with an
 * exception, so a partial record is never returned.
 */
#include "capture/store/capture.hpp"

#include "common/json_text.hpp"

namespace tarvo::capture {
namespace {

// Appends `"key":` with a leading comma after the first member.
void key(std::string& out, std::string_view name) {
  // Relies on `out` holding just the opening brace before the first key: at size 1 no comma is
  // written, at a larger size one is. `name` is copied without escaping, so it must need none.
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
}

// A text that is not UTF-8 fails the record, as the JSON library's writer would.
void written(bool utf8) {
  if (!utf8) {
    throw nlohmann::json::type_error::create(316, "a capture text is not valid UTF-8", nullptr);
  }
}

void text(std::string& out, std::string_view t) {
  written(append_json_string_checked(out, t));
}

void value(std::string& out, const nlohmann::json& v) {
  written(append_json_value(out, v));
}

void optional_text(std::string& out, const std::optional<std::string>& t) {
  if (t) {
    text(out, *t);
  } else {
    out += "null";
  }
}

void optional_count(std::string& out, const std::optional<std::uint64_t>& n) {
  out += n ? std::to_string(*n) : "null";
}

}  // namespace

std::string Capture::to_json(const RequestText* request) const {
  std::string out;
  out.reserve(256 + request_id.size() + model.size() + backend.size() + response.size() +
              (request != nullptr ? request->messages.size() + request->tools.size() : 0));
  out += '{';
  key(out, "request_id");
  text(out, request_id);
  key(out, "model");
  text(out, model);
  key(out, "backend");
  text(out, backend);
  key(out, "messages");
  // The request's texts are already JSON and go in byte for byte; quoting them again would turn
  // the values into strings.
  if (request != nullptr) {
    out += request->messages;
  } else {
    value(out, messages);
  }
  key(out, "response");
  text(out, response);
  key(out, "prompt_tokens");
  optional_count(out, prompt_tokens);
  key(out, "completion_tokens");
  optional_count(out, completion_tokens);
  key(out, "duration_ms");
  out += std::to_string(duration_ms);
  key(out, "tools");
  if (request != nullptr) {
    out += request->tools;
  } else {
    value(out, tools);
  }
  key(out, "tool_calls");
  out += '[';
  for (std::size_t i = 0; i < tool_calls.size(); ++i) {
    if (i > 0) out += ',';
    text(out, tool_calls[i]);
  }
  out += ']';
  key(out, "response_format");
  optional_text(out, response_format);
  key(out, "redacted");
  redacted.append_json(out);
  out += '}';
  return out;
}

}  // namespace tarvo::capture
