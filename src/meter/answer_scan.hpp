#pragma once
// Reads, from one chat-completions answer or stream chunk, the two facts the meter needs,
// in a single pass that validates the whole text as JSON (RFC 8259: UTF-8, no trailing bytes)
// without building a document.
//
// The facts follow the answer's root object as a parsed document would hold it: when a key
// repeats, its last member counts.

#include <optional>
#include <string_view>

#include "common/json_scan.hpp"
#include "meter/meter.hpp"

namespace tarvo::meter {

struct AnswerFacts {
  // "usage" holding "prompt_tokens" and "completion_tokens" as integers from 0 to 2^64-1.
  std::optional<Reported> usage;
  // "choices" is an array with an element whose "delta" has a non-empty string "content".
  bool text_chunk = false;
};

// nullopt when `text` is not valid JSON or its value is not an object. `also`, when given, is
// handed every call of the same scan.
[[nodiscard]] std::optional<AnswerFacts> scan_answer(std::string_view text,
                                                     json::Listener* also = nullptr);

}  // namespace tarvo::meter
