/*
 * Feeds a Meter stream events, whole bodies or both, and checks what metered() then gives: the two
 * counts of a usage report or, failing that, the number of events that carried text. The state
 * builds up over calls, so many cases are about order: a later valid report replaces an earlier
 * one, and an invalid one leaves it standing. Events go in through observe and bodies through
 * observe_body, and only events add to the number of deltas. The last test covers how a Metered is
 * summed and written as JSON.
 */
#include "meter/meter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::meter {
namespace {

using sse::Data;
using sse::Done;
using sse::Event;

// The largest count a report can carry; 18446744073709551616, one more, is refused.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

Metered reported(std::uint64_t p, std::uint64_t c) {
  return Metered{Reported{p, c}};
}
// The number is of events that carried text, not of tokens or choices.
Metered unreported(std::uint64_t n) {
  return Metered{Unreported{n}};
}

// The content goes between the quotes unescaped, so it must already be valid inside a JSON string.
// An empty one gives a chunk that adds nothing to the count.
std::string text_chunk(const std::string& content) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + content + R"("}}]})";
}

// The counts are passed as text so that a test can put in literals no integer parameter could
// carry, such as -1, 1e2 or a quoted "12". choices is empty, so the chunk adds no delta of its
// own.
std::string usage_chunk(const std::string& prompt, const std::string& completion) {
  return R"({"choices":[],"usage":{"prompt_tokens":)" + prompt + R"(,"completion_tokens":)" +
         completion + "}}";
}

// append_json adds to the end of the string it is given, so it gets a fresh one here.
std::string json_of(const Metered& m) {
  std::string s;
  m.append_json(s);
  return s;
}

// The events go to one Meter in this order, and expected is what it gives after the last of them.
struct StreamCase {
  const char* name;
  std::vector<Event> events;
  Metered expected;
};

TEST(Meter, MetersStreamEvents) {
  // An event adds at most one to the count, however many of its choices hold text. A report hides
  // that count: two text chunks, then counts of 12 and 30, give reported(12, 30). Across events an
  // invalid report leaves the earlier one standing, so 12 and 30 survive a later 13 and -1. Within
  // one event the last member of a name wins even when it is invalid, so a good usage followed by
  // an empty one reports nothing.
  const std::vector<StreamCase> cases = {
      {"nothing observed", {}, unreported(0)},
      {"five text chunks, a role chunk and done",
       {Data{R"({"choices":[{"delta":{"role":"assistant"}}]})"}, Data{text_chunk("a")},
        Data{text_chunk("b")}, Data{text_chunk("c")}, Data{text_chunk("d")}, Data{text_chunk("e")},
        Done{}},
       unreported(5)},
      {"usage in the last chunk wins over deltas",
       {Data{text_chunk("a")}, Data{text_chunk("b")}, Data{usage_chunk("12", "30")}, Done{}},
       reported(12, 30)},
      {"the later of two usage chunks wins",
       {Data{usage_chunk("1", "2")}, Data{usage_chunk("12", "30")}},
       reported(12, 30)},
      {"an invalid later usage keeps the earlier",
       {Data{usage_chunk("12", "30")}, Data{usage_chunk("13", "-1")}},
       reported(12, 30)},
      {"largest counts", {Data{usage_chunk("18446744073709551615", "0")}}, reported(u64_max, 0)},
      {"two choices with text add one",
       {Data{R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"}},
       unreported(1)},
      {"empty first choice, text in the second",
       {Data{R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"b"}}]})"}},
       unreported(1)},
      {"empty or null content adds nothing",
       {Data{text_chunk("")}, Data{R"({"choices":[{"delta":{"content":null}}]})"}},
       unreported(0)},
      {"content of other types adds nothing",
       {Data{R"({"choices":[{"delta":{"content":1}}]})"},
        Data{R"({"choices":[{"delta":{"content":["x"]}}]})"},
        Data{R"({"choices":[{"delta":{"content":{"text":"x"}}}]})"},
        Data{R"({"choices":[{"delta":{"content":true}}]})"}},
       unreported(0)},
      {"malformed choices add nothing",
       {Data{R"({"choices":{"0":{"delta":{"content":"x"}}}})"},
        Data{R"({"choices":["x",{"delta":"x"},{"message":{"content":"x"}}]})"},
        Data{R"({"choices":[[{"delta":{"content":"x"}}]]})"}, Data{R"({"delta":{"content":"x"}})"}},
       unreported(0)},
      {"non-choice elements before a text choice",
       {Data{R"({"choices":[1,null,{"delta":{}},{"delta":{"content":"x"}}]})"}},
       unreported(1)},
      {"usage and text in one event do both",
       {Data{R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1,)"
             R"("completion_tokens":2}})"},
        Data{text_chunk("y")}},
       reported(1, 2)},
      {"text chunk alongside usage still counts",
       {Data{R"({"usage":null,"choices":[{"delta":{"content":"x"}}]})"}},
       unreported(1)},
      {"not JSON changes nothing", {Data{"hello"}, Data{"[DONE]x"}}, unreported(0)},
      {"not an object changes nothing",
       {Data{R"([{"choices":[{"delta":{"content":"x"}}]}])"}, Data{"\"usage\""}, Data{"42"}},
       unreported(0)},
      {"trailing garbage makes the whole event invalid",
       {Data{text_chunk("x") + " x"}, Data{usage_chunk("1", "2") + "}"}},
       unreported(0)},
      {"surrounding white space is fine", {Data{" \n" + text_chunk("x") + "\r\n "}}, unreported(1)},
      {"nested usage is not the answer's",
       {Data{R"({"x":{"usage":{"prompt_tokens":1,)"
             R"("completion_tokens":2}}})"}},
       unreported(0)},
      {"escaped member names are the same names",
       {Data{R"({"\u0075sage":{"prompt_tokens":4,"completion_t\u006fkens":5}})"},
        Data{R"({"choices":[{"d\u0065lta":{"cont\u0065nt":"x"}}]})"}},
       reported(4, 5)},
      {"duplicate usage: the last member wins",
       {Data{R"({"usage":{"prompt_tokens":1,"completion_tokens":2},)"
             R"("usage":{"prompt_tokens":3,"completion_tokens":4}})"}},
       reported(3, 4)},
      {"duplicate usage: an invalid last member hides a valid first",
       {Data{R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{}})"}},
       unreported(0)},
      {"duplicate count: the last member wins",
       {Data{R"({"usage":{"prompt_tokens":1,"completion_tokens":-2,"completion_tokens":2,)"
             R"("prompt_tokens":7}})"}},
       reported(7, 2)},
      {"duplicate content: the last member wins",
       {Data{R"({"choices":[{"delta":{"content":"x","content":""}}]})"},
        Data{R"({"choices":[{"delta":{"content":"x"},"delta":{}}]})"},
        Data{R"({"choices":[{"delta":{"content":""},"delta":{"content":"y"}}]})"}},
       unreported(1)},
      {"duplicate choices: the last member wins",
       {Data{R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})"},
        Data{R"({"choices":[],"choices":[{"delta":{"content":"x"}}]})"}},
       unreported(1)},
      {"done changes nothing", {Data{text_chunk("x")}, Done{}, Done{}}, unreported(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts and reports carry over from one observe to the next, so each case needs its own
    // Meter.
    Meter m;
    for (const auto& e : c.events) m.observe(e);
    // Comparing the JSON forms makes a failure print the kind and the counts in readable form.
    EXPECT_EQ(json_of(m.metered()), json_of(c.expected));
  }
}

// Each literal is tried as either count, and both as a stream event and as a whole body, which
// must agree.
TEST(Meter, AcceptsOnlyWholeNonNegativeIntegerCounts) {
  struct Count {
    const char* literal;
    bool accepted;
  };
  // The way a number is written decides, not just its value: 12.0 and 1e2 are whole numbers and
  // are still refused, while -0 is accepted.
  const std::vector<Count> counts = {
      {"0", true},     {"42", true},      {"18446744073709551615", true},
      {"-0", true},    {"-1", false},     {"18446744073709551616", false},
      {"3.5", false},  {"12.0", false},   {"1e2", false},
      {"1E0", false},  {"\"12\"", false}, {"null", false},
      {"true", false}, {"[12]", false},   {"{\"n\":12}", false},
  };
  for (const auto& c : counts) {
    for (bool as_prompt : {true, false}) {
      SCOPED_TRACE(std::string(c.literal) + (as_prompt ? " as prompt_tokens" : " as completion"));
      // The other count stays valid, at 30 or 12, so the literal alone decides the outcome.
      const std::string chunk =
          as_prompt ? usage_chunk(c.literal, "30") : usage_chunk("12", c.literal);
      Meter m;
      // This first report makes a refusal visible: 1 and 1 must still stand afterwards. The body
      // meter starts empty, so there a refusal shows as no report at all.
      m.observe(Data{usage_chunk("1", "1")});
      m.observe(Data{chunk});
      Meter body;
      body.observe_body(chunk);
      if (c.accepted) {
        EXPECT_TRUE(m.metered().reported());
        // Proves that the new report replaced the first. It holds for any literal, because the
        // other count is 30 or 12 and never 1.
        EXPECT_NE(m.metered(), reported(1, 1));
        EXPECT_EQ(m.metered(), body.metered());
      } else {
        EXPECT_EQ(m.metered(), reported(1, 1));
        EXPECT_EQ(body.metered(), unreported(0));
      }
    }
  }
  Meter m;
  // Both ends of the range in one report, which also shows that -0 is read as 0.
  m.observe(Data{usage_chunk("18446744073709551615", "-0")});
  EXPECT_EQ(m.metered(), reported(u64_max, 0));
}

TEST(Meter, UsageNeedsBothCountsInAnObject) {
  // The last text breaks off after a complete pair of counts. They must not be taken, because the
  // text as a whole is not JSON.
  const std::vector<std::string> bodies = {
      R"({"usage":{"prompt_tokens":12}})",
      R"({"usage":{"completion_tokens":30}})",
      R"({"usage":{"prompt_tokens":12,"completion_tokens":null}})",
      R"({"usage":{}})",
      R"({"usage":null})",
      R"({"usage":[12,30]})",
      R"({"usage":"12 30"})",
      R"({"usage":{"prompt_tokens":12,"completion_tokens":30,"x":)",
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    Meter m;
    m.observe_body(b);
    EXPECT_EQ(m.metered(), unreported(0));
    // The same text goes to the same meter, now as an event. None of these texts has choices, so
    // the number of deltas must stay at 0 as well.
    m.observe(Data{b});
    EXPECT_EQ(m.metered(), unreported(0));
  }
}

TEST(Meter, MetersWholeBodies) {
  struct BodyCase {
    const char* name;
    std::string body;
    Metered expected;
  };
  // Choices count only in events: text_chunk("x") gives unreported(0) as a body but unreported(1)
  // as an event. A body is read whole or not at all, so a missing last brace, or one bad UTF-8
  // byte in a member ahead of the usage, loses the report.
  const std::vector<BodyCase> cases = {
      {"usage reported",
       R"({"id":"x","choices":[{"message":{"content":"hi"}}],)"
       R"("usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
       reported(9, 3)},
      {"no usage", R"({"choices":[{"message":{"content":"hi"}}]})", unreported(0)},
      {"choices of a body never count", text_chunk("x"), unreported(0)},
      {"not JSON", "<html>busy</html>", unreported(0)},
      {"an SSE stream is not a body", "data: " + usage_chunk("1", "2") + "\n\n", unreported(0)},
      {"truncated", R"({"usage":{"prompt_tokens":9,"completion_tokens":3})", unreported(0)},
      {"invalid UTF-8 in a string",
       "{\"x\":\"\xFF\",\"usage\":{\"prompt_tokens\":9,"
       "\"completion_tokens\":3}}",
       unreported(0)},
      {"empty", "", unreported(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    m.observe_body(c.body);
    EXPECT_EQ(m.metered(), c.expected);
  }
}

TEST(Meter, MirroredAnswerFedEventsThenPieces) {
  // Stream events count; the pieces of a stream are not JSON bodies and change nothing.
  Meter m;
  m.observe(Data{text_chunk("a")});
  m.observe_body("data: " + text_chunk("a") + "\n\n");
  // One and not two, although the same text went in twice: the second time it was a raw piece
  // starting with "data: ", which no JSON text does.
  EXPECT_EQ(m.metered(), unreported(1));
  // A piece holding a whole JSON body with usage is read as a body.
  m.observe_body(usage_chunk("5", "6"));
  // The report now hides the delta counted before it.
  EXPECT_EQ(m.metered(), reported(5, 6));
  // A later invalid body leaves the count; a later valid event replaces it.
  m.observe_body("{");
  EXPECT_EQ(m.metered(), reported(5, 6));
  m.observe(Data{usage_chunk("7", "8")});
  EXPECT_EQ(m.metered(), reported(7, 8));
}

TEST(Metered, TokensAndJson) {
  struct Form {
    const char* name;
    Metered m;
    std::uint64_t tokens;
    const char* json;
  };
  // A sum past the range stops at the largest value: u64_max + 2 would otherwise wrap round to 1.
  // The sum of u64_max - 1 and 1 reaches that same value exactly, which tests the edge from the
  // other side. Deltas are not tokens, so unreported(5) gives 0 tokens.
  const std::vector<Form> forms = {
      {"reported", reported(12, 30), 42,
       R"({"kind":"reported","prompt_tokens":12,"completion_tokens":30})"},
      {"reported zero", reported(0, 0), 0,
       R"({"kind":"reported","prompt_tokens":0,"completion_tokens":0})"},
      {"sum saturates", reported(u64_max, 2), u64_max,
       R"({"kind":"reported","prompt_tokens":18446744073709551615,"completion_tokens":2})"},
      {"sum exactly the largest", reported(u64_max - 1, 1), u64_max,
       R"({"kind":"reported","prompt_tokens":18446744073709551614,"completion_tokens":1})"},
      {"unreported", unreported(5), 0, R"({"kind":"unreported","deltas":5})"},
      {"unreported largest", unreported(u64_max), 0,
       R"({"kind":"unreported","deltas":18446744073709551615})"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.m.tokens(), f.tokens);
    EXPECT_EQ(f.m.reported(), std::holds_alternative<Reported>(f.m.form));
    // The string starts with text of its own, so an append_json that overwrote its argument would
    // fail here.
    std::string out = R"({"metered":)";
    f.m.append_json(out);
    EXPECT_EQ(out, std::string(R"({"metered":)") + f.json);
    // The members must come out in the same order as append_json writes them, with kind first. An
    // object that sorts its names would put completion_tokens first.
    EXPECT_EQ(f.m.json().dump(), f.json);
    // ordered_json keeps members in the order they were added. The plain json type sorts them,
    // which would put metered ahead of status and break the comparison below.
    nlohmann::ordered_json record;
    record["status"] = 200;
    // The Metered itself is assigned, so its conversion into a JSON value is tested along with the
    // direct call to json() above.
    record["metered"] = f.m;
    EXPECT_EQ(record.dump(), std::string(R"({"status":200,"metered":)") + f.json + "}");
  }
}

}  // namespace
}  // namespace tarvo::meter
