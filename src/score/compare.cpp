/*
 * Scores a candidate answer against the served one and keeps no state between calls. `compare`
 * walks both texts token by token, takes chrF, then looks at the tool calls, finish reasons and
 * ratios. Each optional figure stays empty unless its inputs allow one, so a missing figure
 * differs from a bad one.
 */
#include "score/compare.hpp"

#include <nlohmann/json.hpp>

#include "common/json_body.hpp"
#include "common/text.hpp"
#include "score/chrf.hpp"

namespace tarvo::score {
namespace {

// The first white-space-separated token of `rest`, which then starts after it.
std::string_view next_token(std::string_view& rest) {
  const std::string_view token = text::first_token(rest);
  if (token.empty()) {
    rest = {};
    return token;
  }
  // The token is a view into `rest`, so the pointer difference also covers the white space before
  // it: from "  ab c" the token "ab" removes 2 + 2 characters and leaves " c".
  rest.remove_prefix(static_cast<std::size_t>(token.data() + token.size() - rest.data()));
  return token;
}

bool same_arguments(const std::string& a, const std::string& b) {
  // Byte equality comes first: it spares two parses and lets equal arguments match even when they
  // are not JSON.
  if (a == b) return true;
  auto doc_a = parse_json_body(a);
  auto doc_b = parse_json_body(b);
  return doc_a.ok() && doc_b.ok() && doc_a.value() == doc_b.value();
}

}  // namespace

std::string_view name(ToolCallAgreement agreement) {
  return agreement == ToolCallAgreement::same ? "same" : "different";
}

bool same_text(std::string_view a, std::string_view b) {
  for (;;) {
    const std::string_view ta = next_token(a);
    const std::string_view tb = next_token(b);
    if (ta != tb) return false;
    // Both texts ended together; "a b" against "a" already failed above, as "b" against an empty
    // token.
    if (ta.empty()) return true;
  }
}

bool same_tool_calls(const std::vector<ToolCall>& a, const std::vector<ToolCall>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || !same_arguments(a[i].arguments, b[i].arguments)) return false;
  }
  return true;
}

Comparison compare(const Answer& served, const Answer& candidate) {
  Comparison c;
  c.exact = same_text(served.text, candidate.text);
  c.chrf = chrf(candidate.text, served.text);
  if (!served.tool_calls.empty() || !candidate.tool_calls.empty()) {
    c.tool_calls = same_tool_calls(served.tool_calls, candidate.tool_calls)
                       ? ToolCallAgreement::same
                       : ToolCallAgreement::different;
  }
  c.finish_same = served.finish_reason == candidate.finish_reason;
  // Served 200 ms and candidate 300 ms give 1.5, so above 1 the candidate was slower.
  if (served.duration.count() > 0) {
    c.latency_ratio = static_cast<double>(candidate.duration.count()) /
                      static_cast<double>(served.duration.count());
  }
  if (served.completion_tokens && candidate.completion_tokens && *served.completion_tokens > 0) {
    c.length_ratio = static_cast<double>(*candidate.completion_tokens) /
                     static_cast<double>(*served.completion_tokens);
  }
  return c;
}

}  // namespace tarvo::score
