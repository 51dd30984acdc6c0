#pragma once
// What a capture keeps of its request, read from the request's JSON.
//
//   parsed document:  request_fields(document)  -> messages, tools, response_format
//   the bytes:        request_text(body)        -> messages and tools already redacted and
//                                                  written as the record writes them, the report
//                                                  of that redaction, response_format
//
// request_text reads the bytes in one pass and builds no document, so it is the cheap way when
// nothing else needs one; it gives exactly what redacting and writing the parsed document's
// members would. Where that cannot be shown in the one pass (an object inside messages or tools
// with a repeated key, a text that redaction refuses, bytes that are not a JSON object) it gives
// nullopt, and the caller takes the document's way.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "capture/redact/redact.hpp"

namespace tarvo::capture {

struct RequestFields {
  nlohmann::json messages;  // the member "messages", any type; null when absent
  nlohmann::json tools;     // the member "tools", any type; null when absent
  // "response_format" when it is a string, or its member "type" when it is an object that has
  // one and that is a string; otherwise absent.
  std::optional<std::string> response_format;
};

// From the parsed request body; a body that is not an object gives nulls and no format.
[[nodiscard]] RequestFields request_fields(const nlohmann::json& body);
// The same, moving the members out of `body` instead of copying them.
[[nodiscard]] RequestFields request_fields(nlohmann::json&& body);

struct RequestText {
  std::string messages = "null";  // compact JSON, keys in byte order, strings redacted
  std::string tools = "null";
  std::optional<std::string> response_format;  // as request_fields reads it
  Report report;                               // of messages and tools together
};

// From the request body's bytes; nullopt when the document's way must be taken (see above).
[[nodiscard]] std::optional<RequestText> request_text(std::string_view body);

}  // namespace tarvo::capture
