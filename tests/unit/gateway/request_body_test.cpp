// What chat_completions reads from a request before routing it: the body as JSON (with its
// nesting bound), the facts taken from the document and the headers, and the one-pass scan that
// finds the same facts without building a document.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_body.hpp"
#include "gateway/chat_completions.hpp"

namespace tarvo::gateway {
namespace {

using nlohmann::json;

TEST(ParseJsonBody, AcceptsAnyJsonValue) {
  // A body need not be an object at this stage: scalars, arrays and surrounding white space pass,
  // and the choice of what to do with them is left to later steps.
  const char* cases[] = {R"({"model":"m"})", R"([1,2])", R"("text")", "3.5", "null", " {} "};
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    auto parsed = parse_json_body(body);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, json::parse(body));
  }
}

TEST(ParseJsonBody, RefusesWhatIsNotJsonWithTheParsersMessage) {
  // The last two fit the JSON grammar but lie beyond the range of a double, about 1.8e308. They
  // must be refused as an error result, at the top level and inside an array alike.
  const char* cases[] = {"",     "not json", R"({"model":)", "{} {}", "[1,]", "\"\xff\"",
                         "1e400", "[-1e309]"};
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    auto parsed = parse_json_body(body);
    ASSERT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_NE(parsed.error().front(), '[');  // the library's tag is dropped
  }
}

// The JSON library stops reading at a NUL byte; a document followed by one is still not JSON.
TEST(ParseJsonBody, RefusesANulByteAnywhere) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal converted to std::string would end
  // at it. The expected offsets are 13, 2, 0 and 7.
  const std::string cases[] = {"{\"model\":\"m\"}\0junk"s, "{}\0"s, "\0{}"s, "{\"a\":\"x\0y\"}"s};
  for (const auto& body : cases) {
    // PrintToString escapes the NUL, so the trace shows the whole body.
    SCOPED_TRACE(testing::PrintToString(body));
    auto parsed = parse_json_body(body);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(),
              "a NUL byte at offset " + std::to_string(body.find('\0')) + " is not JSON");
  }
}

TEST(ParseJsonBody, NestingIsBoundedAt128Levels) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The object counts as a level like an array: the mixed case has 64 arrays, one object and 63
  // arrays, which makes exactly 128. The 2 MiB of openers are also never closed, yet the error has
  // to name the bound.
  const Case cases[] = {
      {"128 arrays", std::string(128, '[') + std::string(128, ']'), true},
      {"129 arrays", std::string(129, '[') + std::string(129, ']'), false},
      {"128 mixed",
       std::string(64, '[') + "{\"a\":" + std::string(63, '[') + "1" + std::string(63, ']') + "}" +
           std::string(64, ']'),
       true},
      {"brackets inside strings do not nest",
       "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
      {"2 MiB of openers", std::string(2 * 1024 * 1024, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_body(c.body);
    EXPECT_EQ(parsed.ok(), c.ok);
    if (!c.ok) {
      // Only the number is looked for, so the wording of the message may change as long as it
      // states the limit.
      EXPECT_NE(parsed.error().find("128"), std::string::npos);
    }
  }
}

TEST(RequestFacts, ModelAndStreamFollowTheDocument) {
  struct Case {
    const char* body;
    const char* model;
    bool streaming;
  };
  // A string model is taken as it is, even when empty; a missing one or one of another type
  // becomes "unknown". Streaming needs the JSON value true: the string "true" and the number 1
  // both count as false. Documents that are not objects give the same defaults.
  const Case cases[] = {
      {R"({"model":"gpt-x","stream":true})", "gpt-x", true},
      {R"({"model":"","stream":false})", "", false},
      {R"({"model":5,"stream":"true"})", "unknown", false},
      {R"({"stream":1})", "unknown", false},
      {R"({"model":null})", "unknown", false},
      {R"(["model","gpt-x"])", "unknown", false},
      {R"("gpt-x")", "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The empty header list leaves cluster and request id absent, so what is checked here comes
    // from the body alone.
    RequestFacts facts = request_facts(json::parse(c.body), {});
    EXPECT_EQ(facts.model, c.model);
    EXPECT_EQ(facts.streaming, c.streaming);
    EXPECT_FALSE(facts.cluster.has_value());
    EXPECT_FALSE(facts.request_id.has_value());
    // Without a request id the bucketing key falls back to the model, including the empty one and
    // the "unknown" placeholder.
    EXPECT_EQ(facts.bucketing_key, c.model);
  }
}

// What the full parse concludes: the body's facts when it is a JSON object, nothing when it is
// another value or not JSON at all (an error, or an exception the library throws).
std::optional<BodyFacts> parsed_facts(const std::string& body) {
  // Only the JSON library's exceptions are turned into "nothing". An exception of another type
  // escapes and fails the test.
  try {
    auto parsed = parse_json_body(body);
    // request_facts gives defaults for an array or a string, but here such a value must yield
    // nothing, because the scan leaves those bodies to the full parse and the two results are
    // compared.
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    return body_facts(*parsed);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The scan must say what the full parse says, or say nothing and leave the body to it: a scan
// that took a body the parse refuses would forward what the gateway answers 400 to today.
TEST(ScanBodyFacts, AgreesWithTheFullParse) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string body;
    std::optional<BodyFacts> facts;  // both the scan and the full parse
  };
  // The model is passed as a std::string so that one holding a NUL, such as "a\0b"s, arrives with
  // its full length.
  const auto facts = [](std::string model, bool streaming) {
    return std::optional(BodyFacts{std::move(model), streaming});
  };
  const auto nested = [](std::size_t levels) {  // an object holding arrays, `levels` in all
    // The object is the first level and the arrays are the rest: nested(128) has 127 arrays inside
    // it. The argument must be at least 1, since levels - 1 is unsigned and would wrap at 0.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Several refused bodies have their fault outside model and stream, such as 1e400 under "a" or a
  // cut UTF-8 sequence inside messages. The scan therefore has to check the values it skips too.
  // An integer of 30 digits is fine, as it still fits the range of a double. In the escape case,
  // the surrogate pair d83d de00 joins to U+1F600, the four bytes F0 9F 98 80.
  const Case cases[] = {
      {"model and stream", R"({"model":"gpt-x","stream":true})", facts("gpt-x", true)},
      {"neither", R"({"messages":[]})", facts("unknown", false)},
      {"white space everywhere", " \r\n\t{ \"model\" : \"m\" , \"stream\" :\ttrue }\n",
       facts("m", true)},
      {"a byte order mark", "\xEF\xBB\xBF{\"model\":\"m\"}", facts("m", false)},
      // repeated members: the last one counts, whatever its type
      {"repeated model", R"({"model":"a","model":"b"})", facts("b", false)},
      {"repeated model, last not a string", R"({"model":"a","model":5})", facts("unknown", false)},
      {"repeated model, last a string", R"({"model":null,"model":"c"})", facts("c", false)},
      {"repeated stream, last false", R"({"stream":true,"stream":false})", facts("unknown", false)},
      {"repeated stream, last true", R"({"stream":false,"stream":true})", facts("unknown", true)},
      {"repeated stream, last not a boolean", R"({"stream":true,"stream":"true"})",
       facts("unknown", false)},
      // only top-level members count
      {"nested model and stream",
       R"({"messages":[{"model":"inner","stream":true}],"x":{"model":"deep","stream":true}})",
       facts("unknown", false)},
      {"nested before the top-level one", R"({"a":{"model":"x","b":[{"model":"y"}]},"model":"top"})",
       facts("top", false)},
      {"a key that is a value elsewhere", R"({"x":"model","y":["stream"],"model":"m"})",
       facts("m", false)},
      {"model as an object", R"({"model":{"model":"m"},"stream":true})", facts("unknown", true)},
      {"model as an array", R"({"model":["m"]})", facts("unknown", false)},
      {"stream not a boolean", R"({"stream":1})", facts("unknown", false)},
      {"stream null", R"({"stream":null})", facts("unknown", false)},
      // escapes, in keys and in the model
      {"an escaped key", R"({"mod\u0065l":"m","str\u0065am":true})", facts("m", true)},
      {"escapes in the model", R"({"model":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})",
       facts("a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80", false)},
      {"an escaped NUL in the model", R"({"model":"a\u0000b"})", facts("a\0b"s, false)},
      {"UTF-8 in the model", "{\"model\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
       facts("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false)},
      {"the empty model", R"({"model":""})", facts("", false)},
      {"numbers", R"({"a":-0,"b":1.5e3,"c":123456789012345678901234567890,"d":-1E-2,"model":"m"})",
       facts("m", false)},
      // not an object: the full parse reads it, the scan leaves it
      {"an array", R"(["model","gpt-x"])", std::nullopt},
      {"a string", R"("gpt-x")", std::nullopt},
      {"null", "null", std::nullopt},
      // not JSON
      {"empty", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"cut short", R"({"model":"m")", std::nullopt},
      {"a trailing comma", R"({"model":"m",})", std::nullopt},
      {"two values", R"({"model":"m"} {})", std::nullopt},
      {"junk after the value", R"({"model":"m"}x)", std::nullopt},
      {"a key that is not a string", R"({1:2})", std::nullopt},
      {"a misspelt literal", R"({"stream":tru})", std::nullopt},
      {"a literal run on", R"({"stream":truex})", std::nullopt},
      {"a leading zero", R"({"a":01})", std::nullopt},
      {"a bare point", R"({"a":1.})", std::nullopt},
      {"a bare minus", R"({"a":-})", std::nullopt},
      {"a number past a double", R"({"a":1e400})", std::nullopt},
      {"a raw tab in a string", "{\"model\":\"a\tb\"}", std::nullopt},
      {"a form feed between tokens", "{\f\"model\":\"m\"}", std::nullopt},
      {"an unknown escape", R"({"model":"\x"})", std::nullopt},
      {"a bad hex escape", R"({"model":"\u12G4"})", std::nullopt},
      {"a lone high surrogate", R"({"model":"\ud800"})", std::nullopt},
      {"a lone low surrogate", R"({"model":"\udc00"})", std::nullopt},
      {"a high surrogate and no low one", R"({"model":"\ud800\u0041"})", std::nullopt},
      {"a raw NUL inside a string", "{\"model\":\"a\0b\"}"s, std::nullopt},
      {"a raw NUL after the value", "{\"model\":\"m\"}\0junk"s, std::nullopt},
      // invalid UTF-8, in the model, in a key, deep inside
      {"a stray continuation byte", "{\"model\":\"\x80\"}", std::nullopt},
      {"a byte 0xFF", "{\"model\":\"\xFF\"}", std::nullopt},
      {"an overlong slash", "{\"model\":\"\xC0\xAF\"}", std::nullopt},
      {"a surrogate in UTF-8", "{\"model\":\"\xED\xA0\x80\"}", std::nullopt},
      {"past U+10FFFF", "{\"model\":\"\xF4\x90\x80\x80\"}", std::nullopt},
      {"a sequence cut short", "{\"model\":\"\xE2\x82\"}", std::nullopt},
      {"in a key", "{\"mo\xFF\":1}", std::nullopt},
      {"deep inside", "{\"messages\":[{\"content\":\"ok \xC3\"}],\"model\":\"m\"}",
       std::nullopt},
      // the nesting bound: 128 levels, the object included
      {"128 levels", nested(128), facts("unknown", false)},
      {"129 levels", nested(129), std::nullopt},
      {"brackets inside strings do not nest",
       "{\"model\":\"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"}",
       facts(std::string(300, '[') + "\"" + std::string(300, '{'), false)},
  };
  for (const auto& c : cases) {
    // The trace uses the name, because some bodies hold NULs or invalid UTF-8 that would print
    // badly.
    SCOPED_TRACE(c.name);
    // Both functions are held to the same expected value, so a change to one that the other does
    // not follow fails here, with the trace naming the input.
    EXPECT_EQ(scan_body_facts(c.body), c.facts);
    EXPECT_EQ(parsed_facts(c.body), c.facts);
  }
}

// Header values may hold tab and the bytes 0x20 to 0x7e. One byte outside that set discards the
// value as a whole; it is not trimmed or repaired.
TEST(RequestFacts, HeadersCountOnlyWhenPrintable) {
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> cluster;
    std::optional<std::string> request_id;
    std::string bucketing_key;
  };
  // A request id that is present wins over the model as bucketing key even when it is empty, which
  // is why "empty values are present" expects an empty key and not "m". Only the first header of a
  // name is looked at: after the unprintable \x01 the later "ok" is not used, and the key falls
  // back to "m".
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt, "m"},
      {"both", {{"x-tarvo-cluster", "eu"}, {"x-request-id", "r-1"}}, "eu", "r-1", "r-1"},
      {"empty values are present", {{"x-tarvo-cluster", ""}, {"x-request-id", ""}}, "", "", ""},
      {"tab and space are printable",
       {{"x-request-id", "a\tb c"}},
       std::nullopt,
       "a\tb c",
       "a\tb c"},
      {"a byte above 0x7e is ignored",
       {{"x-tarvo-cluster", "caf\xc3\xa9"}},
       std::nullopt,
       std::nullopt,
       "m"},
      {"DEL is ignored", {{"x-request-id", "a\x7f"}}, std::nullopt, std::nullopt, "m"},
      {"the first value counts",
       {{"x-tarvo-cluster", "us"}, {"x-tarvo-cluster", "eu"}},
       "us",
       std::nullopt,
       "m"},
      {"an unprintable first value hides a later one",
       {{"x-request-id", "\x01"}, {"x-request-id", "ok"}},
       std::nullopt,
       std::nullopt,
       "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is "m" throughout, so a bucketing key of "m" shows that no usable request id was
    // found.
    RequestFacts facts = request_facts(json::parse(R"({"model":"m"})"), c.headers);
    EXPECT_EQ(facts.cluster, c.cluster);
    EXPECT_EQ(facts.request_id, c.request_id);
    EXPECT_EQ(facts.bucketing_key, c.bucketing_key);
  }
}

}  // namespace
}  // namespace tarvo::gateway
