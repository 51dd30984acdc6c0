// Forwarding's pure parts: the URL a backend is called at and the bytes it receives.

#include "gateway/forward.hpp"

#include <gtest/gtest.h>

namespace tarvo::gateway {
namespace {

using nlohmann::json;

// All the slashes at the end go, however many, so the joined URL never has a doubled one. An empty
// base is not refused and leaves just the path.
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

// Blanks, key order and the spelling `1.50` must survive. Sending the parsed document again would
// give `{"model":"a","n":1.5,"z":1}`, which is equal in meaning but not in bytes.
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
    // The optional is set in each row, so the empty text is an override that sends an empty model;
    // only `nullopt` means no override.
    router::Backend backend{"candidate", "http://x/v1", std::string(c.override_model)};
    EXPECT_EQ(forwarded_body(backend, json::parse(c.body), c.body), c.sent);
  }
}

// `\xff` is not valid UTF-8, so the new body cannot be encoded. The client's original bytes go out
// instead, still naming model `a`, and no exception reaches the caller.
TEST(ForwardedBody, AnOverrideThatCannotBeEncodedLeavesTheBodyUnchanged) {
  const std::string body = R"({"model":"a"})";
  router::Backend backend{"candidate", "http://x/v1", std::string("bad \xff")};
  EXPECT_EQ(forwarded_body(backend, json::parse(body), body), body);
}

// The incumbent receives the client's own credential whatever the setting is. The candidate gets
// nothing, its own key, or the client's credential, depending on the kind. When the header is
// repeated, the first value is the one used.
TEST(OutboundAuthorization, TheClientsCredentialReachesTheCandidateOnlyWhenAskedFor) {
  using Kind = CandidateAuth::Kind;
  const router::Backend incumbent{"incumbent", "http://i/v1", std::nullopt};
  const router::Backend candidate{"candidate", "http://c/v1", std::nullopt};
  const Headers with_credential{{"x-request-id", "r"},
                                {"authorization", "Bearer client"},
                                {"authorization", "Bearer second"}};
  const Headers without{{"x-request-id", "r"}};
  struct Case {
    const char* name;
    CandidateAuth auth;
    const Headers* headers;
    // `nullopt` means that no authorization is sent at all, which differs from sending an empty
    // one.
    std::optional<std::string> to_incumbent;
    std::optional<std::string> to_candidate;
  };
  const Case cases[] = {
      {"none", {Kind::none, ""}, &with_credential, "Bearer client", std::nullopt},
      {"key", {Kind::key, "k1"}, &with_credential, "Bearer client", "Bearer k1"},
      {"key, client sent none", {Kind::key, "k1"}, &without, std::nullopt, "Bearer k1"},
      {"client", {Kind::client, ""}, &with_credential, "Bearer client", "Bearer client"},
      {"client, client sent none", {Kind::client, ""}, &without, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outbound_authorization(incumbent, *c.headers, c.auth), c.to_incumbent);
    EXPECT_EQ(outbound_authorization(candidate, *c.headers, c.auth), c.to_candidate);
  }
}

// The flag wins over the variable: with both given, the client's credential is passed on and the
// key is not used. Without the flag, a null or an empty variable gives `none`, so an empty key is
// never sent.
TEST(CandidateAuthChoice, FromTheFlagAndTheVariable) {
  using Kind = CandidateAuth::Kind;
  EXPECT_EQ(CandidateAuth::choose(false, nullptr).kind, Kind::none);
  EXPECT_EQ(CandidateAuth::choose(false, "").kind, Kind::none);
  const CandidateAuth key = CandidateAuth::choose(false, "k");
  EXPECT_EQ(key.kind, Kind::key);
  EXPECT_EQ(key.key, "k");
  EXPECT_EQ(CandidateAuth::choose(true, "k").kind, Kind::client);
}

}  // namespace
}  // namespace tarvo::gateway
