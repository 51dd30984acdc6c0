/*
 * Checks the functions that pull messages, tools and the format name out of a request, and the
 * answer text and tool names out of a whole body or a streamed event. Tables of hand-written cases
 * come first; they call the single-part functions and the combined ones, and for events also the
 * path through the meter's scan, and expect the same result from each. A seeded generator then
 * builds answer-shaped documents, damages some of them, and compares the combined functions with
 * reference_parts on the same text. Generator and damage step keep separate random engines, so
 * changing how text is damaged leaves the generated documents as they were.
 */
#include "capture/extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "meter/meter.hpp"
#include "support/answer_reference.hpp"
#include "support/extract_parts.hpp"

namespace tarvo::capture {
namespace {

using reference::readable_json;
using reference::reference_parts;

using json = nlohmann::json;
using Names = std::vector<std::string>;

// Fields are taken as they stand, without a type check: a string under messages comes back as that
// string. Only the format is interpreted, from either a bare string or an object whose type member
// is a string; other shapes give no format.
TEST(RequestFields, TakesMessagesToolsAndFormat) {
  struct Case {
    const char* name;
    json body;
    json messages;
    json tools;
    std::optional<std::string> format;
  };
  const json msgs = json::array({{{"role", "user"}, {"content", "hi"}}});
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "f"}}}}});
  // A nullptr in the messages and tools columns is a JSON null, the value expected when the body
  // has no such member or is not an object at all.
  const std::vector<Case> cases = {
      {"format object with a type",
       {{"messages", msgs}, {"response_format", {{"type", "json_object"}}}},
       msgs,
       nullptr,
       "json_object"},
      {"format with a schema",
       {{"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}}}},
       nullptr,
       nullptr,
       "json_schema"},
      {"bare string format", {{"response_format", "text"}}, nullptr, nullptr, "text"},
      {"format object without type",
       {{"response_format", {{"kind", "json"}}}},
       nullptr,
       nullptr,
       std::nullopt},
      {"format number", {{"response_format", 5}}, nullptr, nullptr, std::nullopt},
      {"format null", {{"response_format", nullptr}}, nullptr, nullptr, std::nullopt},
      {"format type not a string",
       {{"response_format", {{"type", {{"a", 1}}}}}},
       nullptr,
       nullptr,
       std::nullopt},
      {"tools kept, any type of messages",
       {{"messages", "just text"}, {"tools", tools}},
       "just text",
       tools,
       std::nullopt},
      {"no members", json::object(), nullptr, nullptr, std::nullopt},
      {"not an object", json::array({1, 2}), nullptr, nullptr, std::nullopt},
      {"a string body", "messages", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields must come out the same whether the caller gives its body away or keeps it, so
    // each case runs through both forms of the call.
    for (bool moved : {false, true}) {
      SCOPED_TRACE(moved ? "moved" : "copied");
      json body = c.body;
      RequestFields f = moved ? request_fields(std::move(body)) : request_fields(body);
      EXPECT_EQ(f.messages, c.messages);
      EXPECT_EQ(f.tools, c.tools);
      EXPECT_EQ(f.response_format, c.format);
      // Only the copying call promises to leave the caller's body as it was. A moved-from body is
      // not looked at.
      if (!moved) {
        EXPECT_EQ(body, c.body);
      }
    }
  }
}

// An empty text stands for missing, null, non-string and truly empty content alike;
// AnswerParts.text does not tell them apart.
struct AnswerCase {
  const char* name;
  std::string body;
  std::string text;
  Names tool_calls;
};

// Only the message of the first element of choices counts, its content must be a string, and a
// call needs a non-empty string name to be listed. The body has to be one complete JSON document:
// anything but whitespace after it, a NUL included, discards parts that were already read.
TEST(BodyExtraction, TextAndToolCallsOfTheFirstChoice) {
  // With repeated keys the last value wins at each level, even when it is worse. In
  // {"function":{"name":"x"},"function":{}} the empty object replaces the named one, so x is not
  // listed, while {"name":"y","name":"z"} gives z. A second message likewise drops the tool calls
  // of the first. The cases with a NUL build their strings with an explicit length, because a
  // plain literal would end at the NUL.
  const std::vector<AnswerCase> cases = {
      {"plain answer",
       R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"}}]})",
       "Hello!",
       {}},
      {"null content and two calls",
       R"({"choices":[{"message":{"content":null,"tool_calls":[
           {"id":"a","type":"function","function":{"name":"get_weather","arguments":"{}"}},
           {"id":"b","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}]}}]})",
       "",
       {"get_weather", "lookup"}},
      {"bad elements are skipped, neighbours kept",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"first"}},{"id":"x"},
           {"function":{"name":""}},{"function":{"name":5}},{"function":"f"},7,null,
           {"function":{"name":"last"}}]}}]})",
       "",
       {"first", "last"}},
      {"only the first choice",
       R"({"choices":[{"message":{"content":"one","tool_calls":[{"function":{"name":"a"}}]}},
                      {"message":{"content":"two","tool_calls":[{"function":{"name":"b"}}]}}]})",
       "one",
       {"a"}},
      {"not JSON", "this is not json", "", {}},
      {"trailing bytes", R"({"choices":[{"message":{"content":"x"}}]} x)", "", {}},
      {"NUL and bytes after the document",
       std::string(
           R"({"choices":[{"message":{"content":"x","tool_calls":[{"function":{"name":"f"}}]}}]})") +
           std::string("\0junk", 5),
       "",
       {}},
      {"NUL right after the document",
       std::string(R"({"choices":[{"message":{"content":"x"}}]})") + std::string(1, '\0'),
       "",
       {}},
      {"not an object", R"([{"message":{"content":"x"}}])", "", {}},
      {"choices not an array", R"({"choices":{"0":{"message":{"content":"x"}}}})", "", {}},
      {"first choice not an object", R"({"choices":[1,{"message":{"content":"x"}}]})", "", {}},
      {"no choices", R"({"choices":[]})", "", {}},
      {"content as parts",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
       "",
       {}},
      {"empty content", R"({"choices":[{"message":{"content":""}}]})", "", {}},
      {"escapes are decoded",
       R"({"choices":[{"message":{"content":"line\nnext \u00e9 \"q\""}}]})",
       "line\nnext \u00e9 \"q\"",
       {}},
      {"a delta is not a message", R"({"choices":[{"delta":{"content":"x"}}]})", "", {}},
      {"lookalike members off the path",
       R"({"x":{"choices":[{"message":{"content":"no"}}]},"choices":[{"message":{"extra":
           {"content":"no","tool_calls":[{"function":{"name":"no"}}]},"content":"yes",
           "tool_calls":[{"function":{"name":"n","arguments":{"a":[{"name":"no"}]}}}]}}]})",
       "yes",
       {"n"}},
      {"tool_calls not an array",
       R"({"choices":[{"message":{"tool_calls":{"function":{"name":"a"}}}}]})",
       "",
       {}},
      {"repeated keys keep the last value",
       R"({"choices":[{"message":{"content":"a","content":"b","tool_calls":[
           {"function":{"name":"x"},"function":{}},{"function":{"name":"y","name":"z"}}]}}]})",
       "b",
       {"z"}},
      {"a repeated content that is not a string",
       R"({"choices":[{"message":{"content":"a","content":7}}]})",
       "",
       {}},
      {"a repeated choices replaces the first",
       R"({"choices":[{"message":{"content":"a"}}],"choices":[]})",
       "",
       {}},
      {"a repeated message replaces the first",
       R"({"choices":[{"message":{"content":"a","tool_calls":[{"function":{"name":"f"}}]},
                       "message":{"content":"b"}}]})",
       "b",
       {}},
      {"escaped keys", R"({"ch\u006fices":[{"message":{"c\u006fntent":"esc"}}]})", "esc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_text(c.body), c.text);
    EXPECT_EQ(body_tool_calls(c.body), c.tool_calls);
    // One combined call must give what the two separate calls gave, so callers may use either.
    AnswerParts both = body_parts(c.body);
    EXPECT_EQ(both.text, c.text);
    EXPECT_EQ(both.tool_calls, c.tool_calls);
  }
}

sse::Event data(std::string text) {
  return sse::Data{std::move(text)};
}

// Differs from the whole-body rules in two ways: missing or empty text is nullopt rather than an
// empty string, and at most one tool name comes out of an event, the first usable one.
TEST(DeltaExtraction, OneEventAtATime) {
  struct Case {
    const char* name;
    sse::Event event;
    std::optional<std::string> text;
    std::optional<std::string> tool_call;
  };
  // A call without a name does not end the search: with only arguments in the first call and the
  // name b in the second, the result is b. With a and b both named in one event, b is not
  // reported.
  const std::vector<Case> cases = {
      {"done", sse::Done{}, std::nullopt, std::nullopt},
      {"role only", data(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})"), std::nullopt,
       std::nullopt},
      {"text", data(R"({"choices":[{"delta":{"content":"Hel"}}]})"), "Hel", std::nullopt},
      {"empty text", data(R"({"choices":[{"delta":{"content":""}}]})"), std::nullopt, std::nullopt},
      {"text and a named call",
       data(R"({"choices":[{"delta":{"content":"ok","tool_calls":[{"index":0,"id":"c",
           "function":{"name":"search","arguments":""}}]}}]})"),
       "ok", "search"},
      {"two named calls give the first",
       data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a"}},
           {"function":{"name":"b"}}]}}]})"),
       std::nullopt, "a"},
      {"a nameless call is passed over",
       data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{"}},
           {"function":{"name":"b"}}]}}]})"),
       std::nullopt, "b"},
      {"arguments only",
       data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\""}}]}}]})"),
       std::nullopt, std::nullopt},
      {"empty tool_calls", data(R"({"choices":[{"delta":{"tool_calls":[]}}]})"), std::nullopt,
       std::nullopt},
      {"a message is not a delta", data(R"({"choices":[{"message":{"content":"x"}}]})"),
       std::nullopt, std::nullopt},
      {"second choice ignored", data(R"({"choices":[{"delta":{}},{"delta":{"content":"x"}}]})"),
       std::nullopt, std::nullopt},
      {"not JSON", data("[DONE"), std::nullopt, std::nullopt},
      {"NUL after the document",
       data(
           std::string(
               R"({"choices":[{"delta":{"content":"x","tool_calls":[{"function":{"name":"f"}}]}}]})") +
           std::string("\0x", 2)),
       std::nullopt, std::nullopt},
      {"usage-only chunk", data(R"({"choices":[],"usage":{"prompt_tokens":3}})"), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delta_text(c.event), c.text);
    EXPECT_EQ(delta_tool_call(c.event), c.tool_call);
    DeltaParts both = delta_parts(c.event);
    EXPECT_EQ(both.text, c.text);
    EXPECT_EQ(both.tool_call, c.tool_call);
    // The same parts read from the meter's scan of the event.
    meter::Meter meter;
    DeltaListener listener;
    // The argument is evaluated first, so the listener has been through the event before parts()
    // combines what it saw with the result of observe. Meter and listener are new for each case,
    // which keeps one event's parts out of the next.
    DeltaParts shared = listener.parts(meter.observe(c.event, &listener));
    EXPECT_EQ(shared.text, c.text);
    EXPECT_EQ(shared.tool_call, c.tool_call);
  }
}

// The transcript of a stream: text appended, then a name pushed, event by event.
TEST(DeltaExtraction, FeedsATranscript) {
  struct Stream {
    const char* name;
    std::vector<sse::Event> events;
    std::string text;
    Names tool_calls;
  };
  // A call's name arrives once and its arguments follow in later chunks with the same index. Those
  // later chunks carry no name, so four chunks for two calls push just a and b.
  const std::vector<Stream> streams = {
      {"role, three texts, done",
       {data(R"({"choices":[{"delta":{"role":"assistant"}}]})"),
        data(R"({"choices":[{"delta":{"content":"The "}}]})"),
        data(R"({"choices":[{"delta":{"content":"answer "}}]})"),
        data(R"({"choices":[{"delta":{"content":"is 42."}}]})"), sse::Done{}},
       "The answer is 42.",
       {}},
      {"two calls, arguments in later chunks",
       {data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a","arguments":""}}]}}]})"),
        data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"),
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"b"}}]}}]})"),
        data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})"),
        sse::Done{}},
       "",
       {"a", "b"}},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    std::string text;
    Names calls;
    for (const auto& e : s.events) {
      // Text is joined without a separator, so the space inside "The " and "answer " has to
      // survive extraction for the sentence to come out right.
      if (auto t = delta_text(e)) text += *t;
      if (auto n = delta_tool_call(e)) calls.push_back(*n);
    }
    EXPECT_EQ(text, s.text);
    EXPECT_EQ(calls, s.tool_calls);
  }
}

// Random answer-shaped documents: each level of the path is usually of the right type, and
// sometimes of another, repeated, or surrounded by lookalike members.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : rng_(seed) {}

  std::string document() {
    // Members are given as functions, not finished strings, so a repeated key gets a freshly drawn
    // value and the copies can differ.
    return object({{"choices", [&] { return choices(); }}, {"id", word}});
  }

 private:
  using Member = std::pair<std::string, std::function<std::string()>>;

  // The remainder is 0 to 99, so chance(85) is true for 0 to 84. Zero would be never and 100
  // always.
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  // Valid JSON of an arbitrary type, used where the path expects something particular. The last
  // value hides a name member that must not be taken for a tool name. The modulus has to match the
  // number of entries.
  std::string odd() {
    const char* values[] = {"null", "7",  "true", "\"s\"",
                            "\"\"", "[]", "{}",   "[1,{\"name\":\"x\"}]"};
    return values[rng_() % 8];
  }

  // An object of `members` in random order, some repeated, some replaced by an odd value.
  std::string object(std::vector<Member> members) {
    std::vector<std::pair<std::string, std::string>> written;
    for (auto& [key, make] : members) {
      // A member gets its proper value 85 times in 100. A second copy under the same key follows
      // 15 times in 100 and is odd more often, which exercises the rule that the last value wins.
      written.emplace_back(key, chance(85) ? make() : odd());
      if (chance(15)) written.emplace_back(key, chance(70) ? make() : odd());
    }
    // Shuffling decides which copy of a repeated key comes last, and puts lookalike members before
    // or after the real ones. The way std::shuffle draws is left to the standard library, so a
    // seed repeats its documents with one library but not necessarily with another.
    std::shuffle(written.begin(), written.end(), rng_);
    std::string out = "{";
    for (const auto& [key, value] : written) {
      // The string starts as a single brace, so a length above 1 means a member has been written
      // and a comma is due. Keys are not escaped and must be plain text.
      if (out.size() > 1) out += ",";
      out += "\"" + key + "\":" + value;
    }
    return out + "}";
  }

  std::string array(const std::function<std::string()>& make, int most) {
    std::string out = "[";
    // Gives 0 to most elements, both ends included: with most at 2, an empty, a one-element or a
    // two-element array.
    for (int n = static_cast<int>(rng_() % (most + 1)); n > 0; --n) {
      if (out.size() > 1) out += ",";
      out += chance(85) ? make() : odd();
    }
    return out + "]";
  }

  std::string choices() {
    return array([&] { return choice(); }, 2);
  }
  std::string choice() {
    // A choice holds either a message or a delta, so one document mostly tests one of the two
    // extractors and must give nothing in the other.
    return object({{chance(50) ? "message" : "delta", [&] { return message(); }},
                   {"index", [] { return std::string("0"); }}});
  }
  std::string message() {
    return object({{"content", word},
                   {"tool_calls", [&] { return array([&] { return call(); }, 3); }},
                   {"role", word}});
  }
  std::string call() {
    return object({{"function", [&] { return function(); }}, {"id", word}});
  }
  std::string function() {
    // Arguments are sometimes an array or object instead of a string, which puts a nested name
    // right beside the real one.
    return object({{"name", word}, {"arguments", [&] { return chance(50) ? word() : odd(); }}});
  }

  std::mt19937 rng_;
  // The entries are JSON source with their quotes: the empty string, plain words, and text mixing
  // raw UTF-8 with escapes that the extractor has to decode. The function captures this and draws
  // from rng_, which is declared above it and so is ready first.
  std::function<std::string()> word = [this] {
    const char* words[] = {"\"\"",
                           "\"a\"",
                           "\"search\"",
                           "\"line\\nnext\"",
                           "\"\\u00e9t\u00e9\"",
                           "\"\\ud83d\\ude00 \\u0000\\\"\\\\\\/\\b\\f\\r\\t\\u20AC\"",
                           "\"\xF0\x9F\x98\x80\x7F\""};
    return std::string(words[rng_() % 7]);
  };
};

// Damages one text in five: cut short, or a byte inserted that may break the grammar or UTF-8.
void maybe_damage(std::string& text, std::mt19937& rng) {
  if (rng() % 5 != 0) return;
  // The position may equal the length: a cut there changes nothing and an insertion appends.
  const std::size_t at = rng() % (text.size() + 1);
  if (rng() % 3 == 0) {
    text.resize(at);
    return;
  }
  const char bytes[] = {',', ']', '}', '"', '\\', ':', '\x80', '\xC3', '\x01', '\0', ' ', '1'};
  // The array is built from single characters, so sizeof counts exactly the listed bytes, the NUL
  // among them. Some insertions leave the document valid, a space between two tokens for instance,
  // so damaged does not mean unreadable.
  text.insert(at, 1, bytes[rng() % sizeof bytes]);
}

TEST(AnswerExtraction, AgreesWithTheRulesOnAParsedDocument) {
  // Fixed seeds make a failing document come back on the next run, and the trace below prints it.
  DocumentMaker maker(7);
  std::mt19937 damage(11);
  int with_content = 0;
  int with_calls = 0;
  int not_json = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = maker.document();
    maybe_damage(text, damage);
    SCOPED_TRACE(text);
    not_json += readable_json(text) ? 0 : 1;
    AnswerParts want = reference_parts(text, "message");
    AnswerParts got = body_parts(text);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.tool_calls, want.tool_calls);

    AnswerParts want_delta = reference_parts(text, "delta");
    DeltaParts delta = delta_parts(sse::Data{text});
    // The delta side reports missing or empty text as nullopt and the reference as an empty
    // string, so both are brought to the empty string before comparing.
    EXPECT_EQ(delta.text.value_or(""), want_delta.text);
    EXPECT_EQ(delta.tool_call.has_value(), !want_delta.tool_calls.empty());
    // The reference lists all names but an event yields only one, so the first is compared. The
    // guard keeps a mismatch already reported above from dereferencing an empty optional or list.
    if (delta.tool_call && !want_delta.tool_calls.empty()) {
      EXPECT_EQ(*delta.tool_call, want_delta.tool_calls.front());
    }
    if (!want.text.empty() || !want_delta.text.empty()) ++with_content;
    if (!want.tool_calls.empty() || !want_delta.tool_calls.empty()) ++with_calls;
    // Stops at the first bad document, since its trace is enough to work from and thousands more
    // would bury it.
    if (HasFailure()) break;
  }
  // The generator does reach the interesting paths.
  EXPECT_GT(with_content, 1000);
  // These floors guard the test itself: if the generator drifted towards empty or wholly valid
  // documents, the comparisons would still pass while proving little. About 4000 of the 20000
  // texts are damaged, which leaves room above 1000.
  EXPECT_GT(with_calls, 1000);
  EXPECT_GT(not_json, 1000);
}

}  // namespace
}  // namespace tarvo::capture
