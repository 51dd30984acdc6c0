// Forwarding's pure parts: the URL a backend is called at and the bytes it receives.

#include "gateway/forward.hpp"

#include <gtest/gtest.h>

namespace tarvo::gateway {
namespace {

using nlohmann::json;

TEST(ChatCompletionsUrl, TrailingSlashesAreRemovedBeforeThePath) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1///", "https://api.example.com/v1/chat/completions"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(chat_completions_url(c.base), c.url);
  }
}

TEST(ForwardedBody, WithoutOverrideTheClientBytesGoUnchanged) {
  const std::string body = R"({ "z":1,  "model" : "a", "n": 1.50 })";
  router::Backend backend{"incumbent", "http://x/v1", std::nullopt};
  EXPECT_EQ(forwarded_body(backend, json::parse(body), body), body);
}

TEST(ForwardedBody, OverrideReEncodesCompactlyInKeyOrder) {
  struct Case {
    const char* name;
    const char* body;
    const char* override_model;
    const char* sent;
  };
  const Case cases[] = {
      {"replaces the model", R"({ "z": 1, "model": "model-a", "a": {"y": 2.50, "b": [1, 2]} })",
       "model-b", R"({"a":{"b":[1,2],"y":2.5},"model":"model-b","z":1})"},
      {"adds a missing model", R"({"messages":[]})", "m", R"({"messages":[],"model":"m"})"},
      {"an empty override is an empty string", R"({"model":"a"})", "", R"({"model":""})"},
      {"duplicate keys keep the last", R"({"k":1,"k":2,"model":"a"})", "b",
       R"({"k":2,"model":"b"})"},
      {"not an object: left as it is, re-encoded", R"([ 1, 2 ])", "m", R"([1,2])"},
      {"non-ASCII text stays UTF-8", R"({"model":"a","t":"caf\u00e9"})", "b",
       "{\"model\":\"b\",\"t\":\"caf\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router::Backend backend{"candidate", "http://x/v1", std::string(c.override_model)};
    EXPECT_EQ(forwarded_body(backend, json::parse(c.body), c.body), c.sent);
  }
}

TEST(ForwardedBody, AnOverrideThatCannotBeEncodedLeavesTheBodyUnchanged) {
  const std::string body = R"({"model":"a"})";
  router::Backend backend{"candidate", "http://x/v1", std::string("bad \xff")};
  EXPECT_EQ(forwarded_body(backend, json::parse(body), body), body);
}

}  // namespace
}  // namespace tarvo::gateway
