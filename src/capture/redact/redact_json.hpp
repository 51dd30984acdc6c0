#pragma once
// Redaction of a whole JSON value (a capture's messages or tools), string by string.
//
//   auto r = capture::redact_json(std::move(messages));   // Result<RedactedJson, Refused>
//
// Every string at any depth goes through `redact` on its own, so the scan limit applies to each
// string, not to the value; object keys are copied unchanged (never redacted); numbers,
// booleans and null come through as they are. The first string that redaction refuses, in
// document order, refuses the whole value. The walk keeps its own stack, so no nesting depth
// can exhaust the thread's.

#include <nlohmann/json.hpp>

#include "capture/redact/redact.hpp"
#include "common/result.hpp"

namespace tarvo::capture {

struct RedactedJson {
  nlohmann::json value;
  Report report;
};

// A redacted copy of `value` and the report of its replacements.
[[nodiscard]] Result<RedactedJson, Refused> redact_json(const nlohmann::json& value);
// The same, redacting `value`'s own strings instead of copying it first.
[[nodiscard]] Result<RedactedJson, Refused> redact_json(nlohmann::json&& value);

// The walk behind redact_json: the redacted copy, its counts added into `report`. After a
// refusal `report` holds the counts of the strings walked before it.
[[nodiscard]] Result<nlohmann::json, Refused> walk(const nlohmann::json& value, Report& report);

}  // namespace tarvo::capture
