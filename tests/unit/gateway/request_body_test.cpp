// What chat_completions reads from a request before routing it: the body as JSON (with its
// nesting bound) and the facts taken from the document and the headers.

#include <gtest/gtest.h>

#include <string>

#include "common/json_body.hpp"
#include "gateway/chat_completions.hpp"

namespace tarvo::gateway {
namespace {

using nlohmann::json;

TEST(ParseJsonBody, AcceptsAnyJsonValue) {
  const char* cases[] = {R"({"model":"m"})", R"([1,2])", R"("text")", "3.5", "null", " {} "};
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    auto parsed = parse_json_body(body);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, json::parse(body));
  }
}

TEST(ParseJsonBody, RefusesWhatIsNotJsonWithTheParsersMessage) {
  const char* cases[] = {"", "not json", R"({"model":)", "{} {}", "[1,]", "\"\xff\""};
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
  const std::string cases[] = {"{\"model\":\"m\"}\0junk"s, "{}\0"s, "\0{}"s, "{\"a\":\"x\0y\"}"s};
  for (const auto& body : cases) {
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
    RequestFacts facts = request_facts(json::parse(c.body), {});
    EXPECT_EQ(facts.model, c.model);
    EXPECT_EQ(facts.streaming, c.streaming);
    EXPECT_FALSE(facts.cluster.has_value());
    EXPECT_FALSE(facts.request_id.has_value());
    EXPECT_EQ(facts.bucketing_key, c.model);
  }
}

TEST(RequestFacts, HeadersCountOnlyWhenPrintable) {
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> cluster;
    std::optional<std::string> request_id;
    std::string bucketing_key;
  };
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
    RequestFacts facts = request_facts(json::parse(R"({"model":"m"})"), c.headers);
    EXPECT_EQ(facts.cluster, c.cluster);
    EXPECT_EQ(facts.request_id, c.request_id);
    EXPECT_EQ(facts.bucketing_key, c.bucketing_key);
  }
}

}  // namespace
}  // namespace tarvo::gateway
