#include "score/answer_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/limits.hpp"

namespace tarvo::score {
namespace {

struct Expected {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::uint64_t> completion_tokens;
};

void expect_answer(const Answer& got, const Expected& want) {
  EXPECT_EQ(got.text, want.text);
  ASSERT_EQ(got.tool_calls.size(), want.tool_calls.size());
  for (std::size_t i = 0; i < want.tool_calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.tool_calls[i].name, want.tool_calls[i].name);
    EXPECT_EQ(got.tool_calls[i].arguments, want.tool_calls[i].arguments);
  }
  EXPECT_EQ(got.finish_reason, want.finish_reason);
  EXPECT_EQ(got.completion_tokens, want.completion_tokens);
}

TEST(AnswerReader, WholeBodies) {
  struct Case {
    const char* name;
    std::string body;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"text, finish and usage",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hi there"},)"
       R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})",
       {"Hi there", {}, "stop", 2}},
      {"tool calls in order, arguments as sent",
       R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"a","type":"function","function":{"name":"get","arguments":"{\"q\":1}"}},)"
       R"({"id":"b","type":"function","function":{"name":"put","arguments":"{}"}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       {"", {{"get", R"({"q":1})"}, {"put", "{}"}}, "tool_calls", std::nullopt}},
      {"arguments given as an object",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":{"b":2}}}]}}]})",
       {"", {{"f", R"({"b":2})"}}, std::nullopt, std::nullopt}},
      {"only the first choice",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
       {"one", {}, std::nullopt, std::nullopt}},
      {"not JSON", "{oops", {}},
      {"no choices", R"({"error":{"message":"x"}})", {}},
      {"mistyped members skipped",
       R"({"choices":[{"message":{"content":5},"finish_reason":null}],"usage":{"completion_tokens":-1}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerReader reader;
    reader.read_body(c.body);
    EXPECT_FALSE(reader.too_long());
    expect_answer(reader.take(), c.expected);
  }
}

TEST(AnswerReader, StreamedEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"text pieces joined, last finish reason and usage win",
       {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
        R"({"choices":[{"delta":{"content":"Hel"}}]})",
        R"({"choices":[{"delta":{"content":"lo ✓"},"finish_reason":null}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"completion_tokens":3}})"},
       {"Hello ✓", {}, "stop", 3}},
      {"tool call pieces joined by index",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"get","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"put","arguments":"{\"x\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"put","arguments":":2}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
       {"", {{"get", R"({"q":1})"}, {"put", R"({"x":2})"}}, "tool_calls", std::nullopt}},
      {"events that are not JSON skipped",
       {R"({"choices":[{"delta":{"content":"a"}}]})", ": keep-alive",
        R"({"choices":[{"delta":{"content":"b"}}]})"},
       {"ab", {}, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerReader reader;
    for (const auto& e : c.events) reader.read_event(e);
    EXPECT_FALSE(reader.too_long());
    expect_answer(reader.take(), c.expected);
  }
}

TEST(AnswerReader, StopsKeepingPastTheCaps) {
  const std::string piece(limits::scored_answer_bytes / 2, 'x');
  const std::string event = R"({"choices":[{"delta":{"content":")" + piece + R"("}}]})";
  AnswerReader reader;
  reader.read_event(event);
  reader.read_event(event);
  EXPECT_FALSE(reader.too_long());  // exactly the cap
  reader.read_event(R"({"choices":[{"delta":{"content":"y"}}]})");
  EXPECT_TRUE(reader.too_long());
  EXPECT_EQ(reader.take().text.size(), limits::scored_answer_bytes);

  AnswerReader calls;
  for (std::size_t i = 0; i <= limits::scored_tool_calls; ++i) {
    calls.read_event(R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(i) +
                     R"(,"function":{"name":"f","arguments":"{}"}}]}}]})");
  }
  EXPECT_TRUE(calls.too_long());
  EXPECT_EQ(calls.take().tool_calls.size(), limits::scored_tool_calls);
}

}  // namespace
}  // namespace tarvo::score
