/*
 * Checks that AnswerReader turns a chat completion, given either as one whole body or as a run of
 * streamed events, into an Answer with text, tool calls, finish reason and token count. Two table
 * tests spell out the expected values, a third compares the reader with a plain model that walks a
 * fully parsed document, and the last pushes a reader past its caps. In each test a reader is fed
 * through read_body or read_event and emptied with take at the end. Streamed reads build on what
 * earlier events left in the same reader, so their order matters.
 */
#include "score/answer_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_body.hpp"
#include "common/limits.hpp"

namespace tarvo::score {
namespace {

// The parts of an Answer that come out of the response text; the duration an Answer also carries
// is left out. A case written as {} expects no text, no calls and both optionals unset, which is
// not the same as a reported count of zero.
struct Expected {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::uint64_t> completion_tokens;
};

// The size check is an ASSERT because the loop indexes both vectors. When it fails it returns from
// this helper only, so the finish reason and token count of that case go unchecked while the
// caller moves on to its next case.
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
  // Adjacent raw strings join into one body. In the last case content is a number, finish_reason
  // is null and the count is negative; each is passed over by itself, so the result equals that of
  // a body that is not JSON at all.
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
  // In the second case index 0 collects "", {"q": and 1} to give {"q":1}, while index 1 collects
  // {"x" and :2} even though pieces for index 0 arrive in between. The name "put" comes twice for
  // index 1 and must not turn into "putput".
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
    // One reader takes all events of a case, since the joined text and the open tool calls live in
    // it between calls.
    for (const auto& e : c.events) reader.read_event(e);
    EXPECT_FALSE(reader.too_long());
    expect_answer(reader.take(), c.expected);
  }
}

// The reader's rules over a parsed document: what the one-pass reader must agree with on any
// text (caps aside).
class DocumentReader {
 public:
  // Adds one text to answer. Text and arguments are appended, while finish reason and token count
  // are overwritten, so calling this once per event models a stream. The streamed flag picks
  // "delta" over "message" and lets entries name the call they continue.
  void read(std::string_view text, bool streamed) {
    auto doc = parse_json_body(text);
    // Text that does not parse, or whose top level is not an object, leaves answer as it was,
    // which is how ": keep-alive" gets skipped.
    if (!doc.ok() || !doc.value().is_object()) return;
    const nlohmann::json& d = doc.value();
    // Usage is read before choices because the checks on choices return early: a closing event
    // with an empty choices array still has to deliver its count. A value such as -1 or 1.5 is not
    // unsigned and leaves an earlier count standing.
    if (const auto* tokens = member(member(&d, "usage"), "completion_tokens");
        tokens && tokens->is_number_unsigned()) {
      answer.completion_tokens = tokens->get<std::uint64_t>();
    }
    const auto* choices = member(&d, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    // Only element 0 counts. If it is not an object, as in [1,{...}], the lookups below yield null
    // and the second element is not tried instead.
    const nlohmann::json& choice = (*choices)[0];
    // A null finish_reason, common in events before the last, does not erase a string read
    // earlier.
    if (const auto* f = member(&choice, "finish_reason"); f && f->is_string()) {
      answer.finish_reason = f->get<std::string>();
    }
    const auto* message = member(&choice, streamed ? "delta" : "message");
    if (const auto* c = member(message, "content"); c && c->is_string()) {
      answer.text += c->get<std::string>();
    }
    const auto* calls = member(message, "tool_calls");
    if (!calls || !calls->is_array()) return;
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const nlohmann::json& call = (*calls)[i];
      // An entry's position stands in for its index. Only a streamed entry with an integer index
      // overrides it; 1.0 is a floating-point number in JSON terms here, so that entry keeps its
      // position.
      auto index = static_cast<std::int64_t>(i);
      if (const auto* n = member(&call, "index"); streamed && n && n->is_number_integer()) {
        index = n->get<std::int64_t>();
      }
      auto found = std::find(indexes_.begin(), indexes_.end(), index);
      // In a body each entry opens a new call. In a stream only an unseen index does: indexes 0,
      // 1, 0 give two calls, and the third entry adds to the first.
      if (found == indexes_.end() || !streamed) {
        answer.tool_calls.emplace_back();
        indexes_.push_back(index);
        // push_back may reallocate and invalidate found, so it is set afresh to the element just
        // added.
        found = std::prev(indexes_.end());
      }
      // The stream's index is only a key to search for; the subscript is the place where that key
      // was found. Negative or widely spaced indexes therefore do no harm.
      ToolCall& target = answer.tool_calls[static_cast<std::size_t>(found - indexes_.begin())];
      const auto* function = member(&call, "function");
      // The first name that is not empty stays. An empty one does not claim the place, so a later
      // piece can still supply it.
      if (const auto* n = member(function, "name");
          n && n->is_string() && !n->get<std::string>().empty() && target.name.empty()) {
        target.name = n->get<std::string>();
      }
      const auto* a = member(function, "arguments");
      if (!a) continue;
      // Strings are appended undecoded, null adds nothing, and another value is added as compact
      // JSON, so an object sent as {"b": 2} becomes {"b":2}. dump writes keys in sorted order and
      // numbers in its own form, 1.50 as 1.5, and the one-pass reader has to match that.
      target.arguments += a->is_string() ? a->get<std::string>()
                          : a->is_null() ? std::string()
                                         : a->dump();
    }
  }

  Answer answer;

 private:
  // Gives null for a null object, a value that is not an object, or an absent key, so lookups can
  // be nested without checks in between. The pointer leads into the parsed document and is good
  // only while that document lives.
  static const nlohmann::json* member(const nlohmann::json* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  }
  // Entry i is the index under which answer.tool_calls[i] was opened. Both vectors must grow
  // together, and they persist across reads so that later events find their call.
  std::vector<std::int64_t> indexes_;
};

TEST(AnswerReader, ReadsAsAParsedDocumentWould) {
  // 200 nested arrays, placed in a member that neither reader uses. Whatever the parser makes of
  // such depth, the two must agree on whether the neighbouring content counts.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // No expected values are listed, since DocumentReader supplies them. To cover another edge case,
  // add its text here: repeated keys, odd index values, a raw NUL byte and a bad escape are among
  // those present.
  const std::vector<std::string> texts = {
      R"({"choices":[{"message":{"content":"a\u00e9\n\ud83d\ude00 \"q\""},"delta":{"content":"d"}}]})",
      R"({"choices":[{"message":{"content":"one"}}],"choices":[{"message":{}}]})",
      R"({"choices":[{"message":{"content":"one"},"message":{"content":5}}]})",
      R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})",
      R"({"choices":[1,{"message":{"content":"second"}}]})",
      R"({"choices":[[{"message":{"content":"nested"}}]]})",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"completion_tokens":-0}})",
      R"({"usage":{"completion_tokens":7,"completion_tokens":1.5}})",
      R"({"usage":{"completion_tokens":18446744073709551615},"choices":[]})",
      R"({"choices":[{"message":{"content":"deep","x":)" + deep + "}}]}",
      R"({"choices":[{"message":{"content":"deep","x":[[[]]]}}]})",
      R"({"choices":[{"message":{"content":"nul)" + std::string(1, '\0') + R"("}}]})",
      R"({"choices":[{"message":{"content":"bad\x}}]})",
      R"(["not an object"])",
      R"({"choices":[{"message":{"tool_calls":[1,"s",{"function":"f"},{"function":{"name":"",)"
      R"("arguments":null}},{"function":{"name":"g","name":"h","arguments":{"z":1,"a":[1.50,)"
      R"(2e3,-0,true],"a":"dup"}}},{"function":{"arguments":-12.5e-1}},{"function":)"
      R"({"arguments":false}},{"function":{"arguments":42,"arguments":"last"}},)"
      R"({"index":3,"function":{"name":"i"},"function":{"arguments":"x"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","arguments":"1"},"index":2},)"
      R"({"index":-1,"function":{"name":"b"}},{"index":1.0,"function":{"name":"c"}},)"
      R"({"index":2,"function":{"arguments":"2"}},{"index":9223372036854775808,)"
      R"("function":{"name":"d"}},{"index":-9223372036854775809,"function":{"name":"e"}},)"
      R"({"index":null,"function":{"name":"f"}},{"index":2,"index":"2","function":{"name":"g"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0}],"tool_calls":{"index":1}}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":{"k":"\u00e9\t"}}}]}}]})",
  };
  for (const bool streamed : {false, true}) {
    // This pair lives through all the texts, so calls opened by one text meet the indexes of the
    // next. The pair inside the loop starts empty each time and shows which single text causes a
    // mismatch.
    AnswerReader reader;
    DocumentReader reference;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(testing::Message() << (streamed ? "event " : "body ") << i);
      AnswerReader one;
      DocumentReader one_reference;
      if (streamed) {
        one.read_event(texts[i]);
      } else {
        one.read_body(texts[i]);
      }
      one_reference.read(texts[i], streamed);
      expect_answer(one.take(), {one_reference.answer.text, one_reference.answer.tool_calls,
                                 one_reference.answer.finish_reason,
                                 one_reference.answer.completion_tokens});
      // And all of them in a row, as a stream's events are read.
      reader.read_event(texts[i]);
      // Passes true in both passes, matching read_event above; the streamed variable governs only
      // the fresh pair.
      reference.read(texts[i], true);
    }
    expect_answer(reader.take(), {reference.answer.text, reference.answer.tool_calls,
                                  reference.answer.finish_reason,
                                  reference.answer.completion_tokens});
  }
}

// Reaching a cap exactly is allowed. Going beyond it sets too_long, and what was kept up to the
// cap can still be taken.
TEST(AnswerReader, StopsKeepingPastTheCaps) {
  // Two pieces fill the cap exactly only if it is even. With an odd cap the division would leave
  // one byte free and the "y" below would still fit.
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
  // The <= sends one call more than the cap, each under its own index so that none merges with
  // another.
  for (std::size_t i = 0; i <= limits::scored_tool_calls; ++i) {
    calls.read_event(R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(i) +
                     R"(,"function":{"name":"f","arguments":"{}"}}]}}]})");
  }
  EXPECT_TRUE(calls.too_long());
  EXPECT_EQ(calls.take().tool_calls.size(), limits::scored_tool_calls);
}

}  // namespace
}  // namespace tarvo::score
