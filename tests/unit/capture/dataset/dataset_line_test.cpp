// One capture record to one export line (or a reason to skip it), on records made by the
// store's own serialiser.

#include "capture/dataset/dataset_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "capture/dataset/record_view.hpp"
#include "capture/store/capture.hpp"

namespace tarvo::capture {
namespace {

using nlohmann::json;

// Both JSON arguments are parsed, so malformed text throws here instead of reaching the exporter.
// The default for tools is JSON null, and tool_calls and redacted keep their defaults until a test
// sets them.
Capture capture_of(const std::string& messages, const std::string& response,
                   const std::string& tools = "null") {
  Capture c;
  c.request_id = "r";
  c.model = "m1";
  c.backend = "incumbent";
  c.messages = json::parse(messages);
  c.response = response;
  c.tools = json::parse(tools);
  return c;
}

// Keys stand in alphabetical order because nlohmann::json sorts them when it dumps an object. The
// text therefore survives parsing and serialising byte for byte, and tests compare against it
// directly.
const std::string hi = R"([{"content":"hi","role":"user"}])";

// When skipped is set, line stays empty, because export_of appends only after skip_reason has
// found nothing.
struct Outcome {
  std::optional<SkipReason> skipped;
  std::string line;
};

// Takes a capture through serialising, reading back, the skip check and the line, in that order.
// The record stays in a local for as long as the view is used, so nothing here depends on whether
// the view copies its text.
Outcome export_of(const Capture& c, const ExportOptions& options = {}) {
  const std::string record = c.to_json();
  auto view = read_record(record);
  EXPECT_TRUE(view.has_value()) << record;
  // EXPECT_TRUE does not stop the function, so this return keeps the empty optional from being
  // dereferenced.
  if (!view) return {};
  Outcome o;
  o.skipped = skip_reason(*view, options);
  if (!o.skipped) append_line(o.line, *view, options.format);
  return o;
}

ExportOptions prompts() {
  ExportOptions o;
  o.format = ExportFormat::prompts;
  return o;
}

// Chat lines put the answer at the end of the messages as an assistant message; prompt lines carry
// the messages alone. Either way tools appear only when the list has entries. The added message
// has role before content, unlike the sorted keys of the input, so a mix-up of the two shows in
// the comparison.
TEST(DatasetLine, ChatAndPromptLinesCarryTheRequestAndTheAnswer) {
  struct Case {
    const char* name;
    Capture capture;
    ExportOptions options;
    std::string line;
  };
  // Holds a quote, a newline, a tab, U+2028, a non-ASCII letter and a redaction token. The
  // expected line gets its escapes from json::dump, so the test asks for the serialiser's own
  // spelling of each.
  Capture escaped = capture_of(hi, "say \"x\"\n\u2028é\t<EMAIL>");
  const std::string tools = R"([{"function":{"name":"lookup"},"type":"function"}])";
  // The answer is empty and there is a tool call, either of which rules out a chat line. A prompt
  // line uses neither, so this capture is still exported in that format.
  Capture with_tool_calls = capture_of(hi, "");
  with_tool_calls.tool_calls = {"lookup"};
  const std::vector<Case> cases = {
      {"chat",
       capture_of(hi, "hello"),
       {},
       R"({"messages":[{"content":"hi","role":"user"},{"role":"assistant","content":"hello"}]})"},
      {"chat with tools",
       capture_of(hi, "hello", tools),
       {},
       R"({"messages":[{"content":"hi","role":"user"},{"role":"assistant","content":"hello"}],)"
       R"("tools":)" +
           tools + "}"},
      {"an empty tool list is left out",
       capture_of(hi, "hello", "[]"),
       {},
       R"({"messages":[{"content":"hi","role":"user"},{"role":"assistant","content":"hello"}]})"},
      {"escapes in the answer come through as written",
       escaped,
       {},
       R"({"messages":[{"content":"hi","role":"user"},{"role":"assistant","content":)" +
           json(escaped.response).dump() + "}]}"},
      {"a conversation with content parts and a system message",
       capture_of(R"([{"content":"be brief","role":"system"},)"
                  R"({"content":[{"text":"hi","type":"text"}],"role":"user"}])",
                  "ok"),
       {},
       R"({"messages":[{"content":"be brief","role":"system"},)"
       R"({"content":[{"text":"hi","type":"text"}],"role":"user"},)"
       R"({"role":"assistant","content":"ok"}]})"},
      {"prompts", capture_of(hi, "hello", tools), prompts(),
       R"({"messages":[{"content":"hi","role":"user"}],"tools":)" + tools + "}"},
      {"prompts keep an answer with tool calls", with_tool_calls, prompts(),
       R"({"messages":[{"content":"hi","role":"user"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = export_of(c.capture, c.options);
    EXPECT_FALSE(got.skipped.has_value());
    // The table leaves out the newline that append_line puts at the end of each line.
    EXPECT_EQ(got.line, c.line + "\n");
    // Every line is JSON on its own.
    EXPECT_TRUE(json::accept(got.line));
  }
}

// Messages and tools of the wrong shape are refused in the prompts format too, which is why two of
// these cases use prompts().
TEST(DatasetLine, SkipsWhatCannotBecomeALineAndSaysWhy) {
  struct Case {
    const char* name;
    Capture capture;
    ExportOptions options;
    SkipReason reason;
  };
  // The answer is empty as well, so this case also fixes the order of the checks: tool calls are
  // reported ahead of the empty answer.
  Capture tool_calls = capture_of(hi, "");
  tool_calls.tool_calls = {"lookup", "search"};
  Capture text_and_tool = capture_of(hi, "let me look");
  text_and_tool.tool_calls = {"lookup"};
  Capture redacted = capture_of(hi, "hello");
  // One counted replacement is enough to mark the record as redacted, but it leads to a skip only
  // with drop_redacted set.
  redacted.redacted.counts[Kind::email] = 1;
  ExportOptions drop_redacted;
  drop_redacted.drop_redacted = true;
  ExportOptions other_backend;
  other_backend.backends = {"candidate"};
  ExportOptions other_models;
  other_models.models = {"m2", "m3"};
  const std::vector<Case> cases = {
      {"tool calls", tool_calls, {}, SkipReason::tool_calls},
      {"text and a tool call", text_and_tool, {}, SkipReason::tool_calls},
      {"empty answer", capture_of(hi, ""), {}, SkipReason::empty_answer},
      {"redacted", redacted, drop_redacted, SkipReason::redacted},
      {"other backend", capture_of(hi, "x"), other_backend, SkipReason::backend},
      {"other model", capture_of(hi, "x"), other_models, SkipReason::model},
      {"messages null", capture_of("null", "x"), {}, SkipReason::messages},
      {"messages a string", capture_of(R"("hi")", "x"), {}, SkipReason::messages},
      {"messages empty", capture_of("[]", "x"), prompts(), SkipReason::messages},
      {"a message that is not an object",
       capture_of(R"([{"role":"user"},1])", "x"),
       {},
       SkipReason::messages},
      {"a message without a role",
       capture_of(R"([{"content":"x"}])", "x"),
       {},
       SkipReason::messages},
      {"a role deeper down does not count",
       capture_of(R"([{"content":[{"role":"user"}]}])", "x"),
       {},
       SkipReason::messages},
      {"a role that is not a string", capture_of(R"([{"role":5}])", "x"), {}, SkipReason::messages},
      {"tools an object", capture_of(hi, "x", R"({"a":1})"), {}, SkipReason::tools},
      {"tools a number", capture_of(hi, "x", "3"), prompts(), SkipReason::tools},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = export_of(c.capture, c.options);
    // An assertion that ends the test is needed here, since the next line dereferences the
    // optional.
    ASSERT_TRUE(got.skipped.has_value());
    EXPECT_EQ(*got.skipped, c.reason) << skip_reason_text(*got.skipped);
  }
  // A redacted capture is kept unless asked otherwise; the filters keep what they name.
  EXPECT_FALSE(export_of(redacted).skipped);
  // A filter list passes a capture that matches one of its entries. Adding the capture's own
  // backend next to "candidate" is enough to turn the earlier skip into a line.
  other_backend.backends.push_back("incumbent");
  EXPECT_FALSE(export_of(capture_of(hi, "x"), other_backend).skipped);
  other_models.models.push_back("m1");
  EXPECT_FALSE(export_of(capture_of(hi, "x"), other_models).skipped);
  EXPECT_EQ(skip_reason_text(SkipReason::tool_calls), "tool calls without arguments");
}

TEST(RecordView, ReadsOnlyWholeCaptureRecords) {
  const std::string good = capture_of(hi, "x").to_json();
  // Edits the first occurrence of a piece of the good record. If the serialiser stopped writing
  // that piece, find would give npos and replace would throw, so a case cannot go on with an
  // unedited record.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string r = good;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  struct Case {
    const char* name;
    std::string record;
  };
  // Cutting the last character removes the closing brace. In the UTF-8 case, 0xC3 announces a
  // two-byte character, but the closing quote follows it.
  const std::vector<Case> cases = {
      {"not JSON", good.substr(0, good.size() - 1)},
      {"an array", "[" + good + "]"},
      {"no response", with(R"("response":"x",)", "")},
      {"response not a string", with(R"("response":"x")", R"("response":1)")},
      {"model not a string", with(R"("model":"m1")", R"("model":null)")},
      {"tool calls not a list", with(R"("tool_calls":[])", R"("tool_calls":{})")},
      {"a tool call that is not a name", with(R"("tool_calls":[])", R"("tool_calls":[1])")},
      {"no redaction report", with(R"("redacted":{"counts":{}})", R"("redacted":null)")},
      {"a string that is not UTF-8", with(R"("response":"x")", "\"response\":\"\xC3\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_record(c.record).has_value()) << c.record;
  }
  // is_json_object looks at the outer shape only: the record with a numeric response passes here,
  // although read_record refuses it in the table above.
  EXPECT_FALSE(is_json_object("[1]"));
  EXPECT_TRUE(is_json_object(with(R"("response":"x")", R"("response":1)")));

  Capture named = capture_of(hi, "x");
  // The quote has to be escaped in the record, so the comparison below shows that the view's model
  // is decoded. Messages and tools, by contrast, come back as JSON text, with absent tools as the
  // four letters null.
  named.model = "m\"1\u00e9";
  named.backend = "candidate";
  const std::string record = named.to_json();
  auto view = read_record(record);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->model, named.model);
  EXPECT_EQ(view->backend, "candidate");
  EXPECT_EQ(view->messages, hi);
  EXPECT_EQ(view->tools, "null");
  EXPECT_FALSE(view->redacted);
}

TEST(DatasetLine, SpacedRecordsGiveValidLinesToo) {
  // Not as the gateway writes records, but JSON all the same.
  auto record = [](const std::string& messages, const std::string& tools) {
    // The spaces before the commas lie outside the messages and tools values and must not reach
    // the line. Spaces inside a value are kept, as the expected lines show.
    return R"({"model": "m1", "backend": "incumbent", "messages": )" + messages +
           R"( , "response": "ok", "tools": )" + tools +
           R"( , "tool_calls": [ ], "redacted": {"counts": { }}})";
  };
  struct Case {
    const char* name;
    std::string record;
    std::optional<SkipReason> skipped;
    std::string line;
  };
  // Emptiness has to be recognised through whitespace: "[ ]" counts as no messages or no tools. In
  // the second case the space before the closing bracket stays, and the assistant message follows
  // it.
  const std::vector<Case> cases = {
      {"empty messages", record("[ ]", "null"), SkipReason::messages, ""},
      {"empty tools", record(R"([ {"role": "user", "content": "hi"} ])", "[ ]"), std::nullopt,
       R"({"messages":[ {"role": "user", "content": "hi"} ,{"role":"assistant","content":"ok"}]})"},
      {"no tools", record(R"([{"role":"user"}])", "null"), std::nullopt,
       R"({"messages":[{"role":"user"},{"role":"assistant","content":"ok"}]})"},
      {"tools", record(R"([{"role":"user"}])", R"([ {"type": "function"} ])"), std::nullopt,
       R"({"messages":[{"role":"user"},{"role":"assistant","content":"ok"}],)"
       R"("tools":[ {"type": "function"} ]})"},
      {"tools false", record(R"([{"role":"user"}])", "false"), SkipReason::tools, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = read_record(c.record);
    ASSERT_TRUE(view.has_value()) << c.record;
    EXPECT_EQ(skip_reason(*view, {}), c.skipped);
    if (c.skipped) continue;
    std::string line;
    append_line(line, *view, ExportFormat::chat);
    EXPECT_EQ(line, c.line + "\n");
    EXPECT_TRUE(json::accept(line));
  }
}

TEST(DatasetLine, DigestsTellRequestsApartByMessagesAndTools) {
  // The view is digested while the record it was read from is still in scope.
  auto digest_of = [](const Capture& c) {
    const std::string record = c.to_json();
    return request_digest(*read_record(record));
  };
  // These two differ in answer, request id and backend, none of which enters the digest. A null
  // tool list and an empty one also have to give the same digest, while a real tool or a changed
  // message must change it.
  Capture a = capture_of(hi, "one");
  Capture same_request = capture_of(hi, "another answer");
  same_request.request_id = "other";
  same_request.backend = "candidate";
  EXPECT_EQ(digest_of(a), digest_of(same_request));
  EXPECT_EQ(digest_of(a), digest_of(capture_of(hi, "x", "[]")));  // no tools either way
  EXPECT_NE(digest_of(a), digest_of(capture_of(hi, "one", R"([{"type":"function"}])")));
  EXPECT_NE(digest_of(a), digest_of(capture_of(R"([{"content":"hi!","role":"user"}])", "one")));

  DigestSet set;
  EXPECT_TRUE(set.insert(digest_of(a)));
  // insert returns false for a digest already present and leaves the size alone, which is how a
  // repeated request is noticed.
  EXPECT_FALSE(set.insert(digest_of(same_request)));
  EXPECT_EQ(set.size(), 1U);
}

TEST(DatasetLine, HoldoutFollowsTheMessagesAndKeepsItsShare) {
  // The share is in basis points: 1000 is 10%, 0 holds nothing out and 10000 holds everything out.
  auto held = [](const Capture& c, std::uint32_t points) {
    const std::string record = c.to_json();
    return in_holdout(*read_record(record), points);
  };
  std::size_t in = 0;
  const std::size_t prompts_count = 4000;
  for (std::size_t i = 0; i < prompts_count; ++i) {
    const std::string messages =
        R"([{"content":"prompt )" + std::to_string(i) + R"(","role":"user"}])";
    const bool side = held(capture_of(messages, "a"), 1000);
    in += side ? 1 : 0;
    // The answer, the backend and the tools have no say.
    Capture other = capture_of(messages, "b", R"([{"type":"function"}])");
    // Tools differ here too, and the side must still not move. This is narrower than
    // request_digest, which does tell requests apart by their tools.
    other.backend = "candidate";
    // Ends the test at the first prompt that changes sides, instead of repeating the failure for
    // thousands of prompts.
    ASSERT_EQ(held(other, 1000), side) << i;
    EXPECT_FALSE(held(other, 0));
    EXPECT_TRUE(held(other, 10000));
  }
  // 10% of 4000 distinct prompts: 400 expected, the binomial spread is about 19.
  EXPECT_GT(in, 320U);
  // The bounds lie 80 either side of 400, a little over four times the spread.
  EXPECT_LT(in, 480U);
}

}  // namespace
}  // namespace tarvo::capture
