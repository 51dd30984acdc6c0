#pragma once
// Comparing a candidate's finished answer with the served one, for a mirrored request whose two
// answers both ended with a 2xx status. Pure: the caller gathers both answers (whole or
// streamed), calls `compare` once, and drops the texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::score {

struct ToolCall {
  std::string name;
  std::string arguments;  // as the backend sent it: normally a JSON document in a string
};

// What one backend answered, as far as the comparison looks at it.
struct Answer {
  std::string text;                                // the assistant message's content, joined
  std::vector<ToolCall> tool_calls;                // in the order they were called
  std::optional<std::string> finish_reason;        // none when the backend gave none
  std::chrono::nanoseconds duration{0};            // request sent to answer complete
  std::optional<std::uint64_t> completion_tokens;  // when the backend reported usage
};

enum class ToolCallAgreement { same, different };

// The answer's own JSON text for the agreement: "same" or "different".
std::string_view name(ToolCallAgreement agreement);

struct Comparison {
  bool exact = false;
  double chrf = 0.0;                            // 0 to 100
  std::optional<ToolCallAgreement> tool_calls;  // none when neither answer called a tool
  bool finish_same = false;
  std::optional<double> latency_ratio;  // none when the served duration is 0
  std::optional<double> length_ratio;   // none unless both reported tokens, served ones non-zero

  bool operator==(const Comparison&) const = default;
};

// True when the two texts are equal once trimmed and with every run of white space (Unicode
// White_Space) read as one space.
bool same_text(std::string_view a, std::string_view b);

// "Same" tool calls: the same function names in the same order, each pair of arguments equal as
// JSON documents (numbers by value, objects whatever their member order). Arguments that are not
// JSON are equal only to byte-equal arguments.
bool same_tool_calls(const std::vector<ToolCall>& a, const std::vector<ToolCall>& b);

// The scores of the candidate's answer against the served one; chrF takes the served text as
// the reference.
Comparison compare(const Answer& served, const Answer& candidate);

}  // namespace tarvo::score
