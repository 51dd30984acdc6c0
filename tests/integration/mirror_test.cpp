// Mirroring over real sockets: the gateway with the mock upstream (or a scripted fake) as the
// incumbent and the candidate, checked through the client's answers, GET /metrics/mirrors,
// the request records, what the backends received and the log.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "router/router.hpp"
#include "support/fake_backend.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Given to the gateway by gateway_env() and sent back by set_phase(), so the two must agree.
const std::string token = "mirror-test-token";

// The mirror records once there are at least `count` (polled; the test fails after 20 s).
json mirrors_at_least(std::uint16_t port, std::size_t count) {
  // May return more records than asked for, so tests that need an exact number check the size
  // themselves. After a failure it returns what there is, and a caller's at(0) throws on an empty
  // list.
  json records = wait_for_mirrors(port, count);
  if (records.size() < count) {
    ADD_FAILURE() << "waited in vain for " << count << " mirror records: " << records.dump();
  }
  return records;
}

// The mock member steers the mock upstream's answer, for example {"chunks": 4, "usage": true}. The
// gateway mirrors the request, so the incumbent and the candidate get the same instructions.
std::string chat_body(const std::string& model, bool stream, const json& mock = json::object()) {
  json body = {{"model", model},
               {"stream", stream},
               {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
               {"mock", mock}};
  return body.dump();
}

// Takes the headers by value, so adding the content type leaves the caller's list alone.
HttpResponse chat(std::uint16_t port, const std::string& body, HeaderList headers = {}) {
  headers.emplace_back("content-type", "application/json");
  return http_request(port, "POST", "/v1/chat/completions", body, headers);
}

// The phase is pasted in as raw JSON, not as a quoted name: {"phase":"cut"} gives
// {"phase":{"phase":"cut"},"reason":"test","confirmed":true}. The ASSERT leaves only this helper,
// so the calling test runs on after a failure.
void set_phase(std::uint16_t port, const std::string& phase) {
  auto r =
      http_request(port, "POST", "/control/phase",
                   R"({"phase":)" + phase + R"(,"reason":"test","confirmed":true})",
                   {{"content-type", "application/json"}, {"authorization", "Bearer " + token}});
  ASSERT_EQ(r.status, 200) << r.body;
}

// The info level for the proxy lets tests wait for its "mirror complete" line on stderr.
std::map<std::string, std::optional<std::string>> gateway_env() {
  auto env = plain_log_env("warn,tarvo_gateway::proxy=info");
  env["TARVO_ADMIN_TOKEN"] = token;
  return env;
}

// A later record replaces an earlier one with the same model, so tests that use this give each
// request its own model name.
std::map<std::string, json> by_model(const json& records) {
  std::map<std::string, json> out;
  for (const auto& r : records) out[r["model"].get<std::string>()] = r;
  return out;
}

// Gives each test two fresh mock upstreams. The gateway is a local of the test body, so it is gone
// before the mocks it talks to are destroyed.
class Mirroring : public ::testing::Test {
 protected:
  MockUpstream incumbent_;
  MockUpstream candidate_;
};

// Sends one request for each mix of streamed or whole and usage or no usage, then checks the
// mirror records, the request records and the raw listing.
TEST_F(Mirroring, ShadowMirrorsEveryRequestToAHealthyCandidateAndMetersIt) {
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", candidate_.url(), "--no-capture"},
             gateway_env());
  EXPECT_EQ(get_json(gw.port(), "/metrics/mirrors"), json::array());
  struct Case {
    std::string model;
    bool stream;
    bool usage;
    json metered;
  };
  // With 4 chunks a stream meters 4 completion tokens if usage is reported, or 4 deltas if it is
  // not. A whole answer reports 1 completion token, or has no deltas to count.
  const Case cases[] = {
      {"streamed-usage",
       true,
       true,
       {{"kind", "reported"}, {"prompt_tokens", 10}, {"completion_tokens", 4}}},
      {"streamed-no-usage", true, false, {{"kind", "unreported"}, {"deltas", 4}}},
      {"whole-usage",
       false,
       true,
       {{"kind", "reported"}, {"prompt_tokens", 10}, {"completion_tokens", 1}}},
      {"whole-no-usage", false, false, {{"kind", "unreported"}, {"deltas", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = chat(gw.port(), chat_body(c.model, c.stream, {{"chunks", 4}, {"usage", c.usage}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
  }
  // Mirrors can finish in another order than the requests were sent, so they are looked up by
  // model and not by position.
  const auto mirrors = by_model(mirrors_at_least(gw.port(), std::size(cases)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Stops here when a model is absent, as at() on the next line would throw.
    ASSERT_EQ(mirrors.count(c.model), 1u);
    const json& m = mirrors.at(c.model);
    EXPECT_EQ(m["backend"], "candidate");
    EXPECT_EQ(m["status"], 200);
    EXPECT_EQ(m["error"], nullptr);
    EXPECT_EQ(m["metered"], c.metered);
    EXPECT_TRUE(m["duration_ms"].is_number_unsigned());
  }
  // Each backend got every request once; the request records name the mirror.
  EXPECT_EQ(candidate_.requests().size(), std::size(cases));
  EXPECT_EQ(incumbent_.requests().size(), std::size(cases));
  for (const auto& record : get_json(gw.port(), "/metrics/requests")) {
    EXPECT_EQ(record["mirrored_to"], "candidate");
  }
  // The listing writes members in declaration order.
  auto raw = http_request(gw.port(), "GET", "/metrics/mirrors");
  EXPECT_EQ(raw.header("content-type"), "application/json");
  // Checked on the raw text because a parsed json object sorts its members by name and would hide
  // the order.
  EXPECT_NE(raw.body.find(R"({"backend":"candidate","model":")"), std::string::npos);
  EXPECT_NE(raw.body.find(R"(,"status":200,"duration_ms":)"), std::string::npos);
  EXPECT_NE(raw.body.find(R"(,"error":null})"), std::string::npos);
}

TEST_F(Mirroring, TheMirrorGoesOnWhenTheClientLeaves) {
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", candidate_.url(), "--no-capture"},
             gateway_env());
  {
    HttpConnection c(gw.port());
    // Five chunks 50 ms apart keep the answer going after the client has read one and closed. The
    // mirror must still count all 5 deltas.
    c.send_request("POST", "/v1/chat/completions",
                   chat_body("left", true, {{"chunks", 5}, {"delay_ms", 50}, {"usage", false}}),
                   {{"content-type", "application/json"}});
    EXPECT_EQ(c.read_head().status, 200);
    EXPECT_TRUE(c.read_chunk().has_value());
    c.close();
  }
  const json m = mirrors_at_least(gw.port(), 1).at(0);
  EXPECT_EQ(m["status"], 200);
  EXPECT_EQ(m["error"], nullptr);
  EXPECT_EQ(m["metered"], json::parse(R"({"kind":"unreported","deltas":5})"));
}

TEST_F(Mirroring, ACandidateThatIsDownLeavesARecordAndTheClientIsServed) {
  // A port that was free a moment ago and that the test leaves unused, so connecting to it fails.
  const std::string down = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", down, "--no-capture"}, gateway_env());
  auto r = chat(gw.port(), chat_body("m", true));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
  const json m = mirrors_at_least(gw.port(), 1).at(0);
  EXPECT_EQ(m["backend"], "candidate");
  // With no answer there is no status: the record says null, while the log line below writes 0.
  EXPECT_EQ(m["status"], nullptr);
  EXPECT_EQ(m["metered"], json::parse(R"({"kind":"unreported","deltas":0})"));
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(m["error"].get<std::string>().rfind("upstream candidate unreachable: ", 0), 0u)
      << m["error"];
  EXPECT_TRUE(gw.process().wait_for_stderr(
      R"( INFO tarvo_gateway::proxy: mirror complete backend="candidate" status=0 duration_ms=)",
      5s))
      << gw.process().stderr_text();
}

TEST_F(Mirroring, ACandidateAnswering500IsRecordedWithItsStatus) {
  // Answers each request on the connection with the same 500, until read_request() yields nothing.
  FakeBackend failing([](FakeConnection& c) {
    while (c.read_request()) {
      const std::string body = R"({"error":{"message":"boom","type":"server_error"}})";
      c.send(
          "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\n"
          "content-length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", failing.url(), "--no-capture"},
             gateway_env());
  EXPECT_EQ(chat(gw.port(), chat_body("m", false)).status, 200);
  const json m = mirrors_at_least(gw.port(), 1).at(0);
  EXPECT_EQ(m["status"], 500);
  // A 500 is still an answer, so it appears in status and error stays null; error is for a
  // candidate that could not be reached, as in the test above.
  EXPECT_EQ(m["error"], nullptr);
  EXPECT_EQ(m["metered"], json::parse(R"({"kind":"unreported","deltas":0})"));
  EXPECT_TRUE(gw.process().wait_for_stderr(
      R"(mirror complete backend="candidate" status=500 duration_ms=)", 5s));
}

TEST_F(Mirroring, TheCandidateGetsItsModelOverrideButTheRecordKeepsTheClientsModel) {
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", candidate_.url(), "--candidate-model",
              "open-model", "--no-capture"},
             gateway_env());
  // Kept as a string so that the incumbent's copy can be compared byte for byte at the end.
  const std::string body = chat_body("client-model", false);
  EXPECT_EQ(chat(gw.port(), body, {{"authorization", "Bearer client-key"}}).status, 200);
  const json m = mirrors_at_least(gw.port(), 1).at(0);
  EXPECT_EQ(m["model"], "client-model");
  const json seen = candidate_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["model"], "open-model");
  EXPECT_EQ(seen[0]["target"], "/v1/chat/completions");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));  // it was the incumbent's
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // The incumbent got the client's bytes unchanged.
  EXPECT_EQ(incumbent_.requests()[0]["body"], body);
}

// Bucketing keys on each side of a canary share of `percent`.
std::pair<std::string, std::string> canary_keys(unsigned percent) {
  // A bucket below percent is inside: at 30, bucket 29 is inside and bucket 30 is outside. The
  // loop runs until both sides have a key, so percent must leave room on both; at 0 nothing is
  // inside and it would not end.
  std::string inside;
  std::string outside;
  for (int i = 0; inside.empty() || outside.empty(); ++i) {
    const std::string key = "key-" + std::to_string(i);
    (router::canary_bucket(key) < percent ? inside : outside) = key;
  }
  return {inside, outside};
}

// Starts a gateway for each credential setting and takes it through shadow, canary and cut, so
// that the candidate is reached both by mirrors and by requests it serves itself.
TEST_F(Mirroring, TheClientsCredentialGoesToTheIncumbentOnlyUnlessForwardingIsAskedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    std::optional<std::string> key;                 // TARVO_CANDIDATE_API_KEY
    std::optional<std::string> candidate_receives;  // its authorization header
  };
  // In the last case the candidate has a key of its own, yet the client's is expected: asking for
  // forwarding takes precedence over the key.
  const Case cases[] = {
      {"no key: no credential", {}, std::nullopt, std::nullopt},
      {"an empty key counts as none", {}, "", std::nullopt},
      {"the candidate's own key", {}, "cand-secret", "Bearer cand-secret"},
      {"own named explicitly", {"--candidate-auth", "own"}, "cand-secret", "Bearer cand-secret"},
      {"forwarding asked for", {"--candidate-auth", "client"}, "cand-secret", "Bearer client-key"},
  };
  const HeaderList client_credential{{"authorization", "Bearer client-key"}};
  const auto [inside, outside] = canary_keys(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mocks are shared by all the cases, so they are emptied to keep the totals below per
    // case.
    incumbent_.clear_requests();
    candidate_.clear_requests();
    std::vector<std::string> args{"--upstream", incumbent_.url(), "--candidate", candidate_.url(),
                                  "--no-capture"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto env = gateway_env();
    env["TARVO_CANDIDATE_API_KEY"] = c.key;
    Gateway gw(args, env);

    // Shadow (a mirror, whole and streamed), canary (served by each side, the incumbent's
    // mirrored), cut (served by the candidate).
    EXPECT_EQ(chat(gw.port(), chat_body("shadow-whole", false), client_credential).status, 200);
    EXPECT_EQ(chat(gw.port(), chat_body("shadow-stream", true), client_credential).status, 200);
    set_phase(gw.port(), R"({"phase":"canary","percent":30})");
    HeaderList in_bucket = client_credential;
    // The request id is the bucketing key, so it decides which side of the 30 percent share the
    // request falls on.
    in_bucket.emplace_back("x-request-id", inside);
    EXPECT_EQ(chat(gw.port(), chat_body("canary-in", true), in_bucket).header("x-tarvo-backend"),
              "candidate");
    HeaderList out_of_bucket = client_credential;
    out_of_bucket.emplace_back("x-request-id", outside);
    EXPECT_EQ(
        chat(gw.port(), chat_body("canary-out", false), out_of_bucket).header("x-tarvo-backend"),
        "incumbent");
    set_phase(gw.port(), R"({"phase":"cut"})");
    EXPECT_EQ(chat(gw.port(), chat_body("cut", false), client_credential).header("x-tarvo-backend"),
              "candidate");
    // The mirrors are shadow-whole, shadow-stream and canary-out. They can finish after the
    // client's answers, so the candidate's requests are read only once all three are recorded.
    mirrors_at_least(gw.port(), 3);

    const json to_candidate = candidate_.requests();
    EXPECT_EQ(to_candidate.size(), 5u);  // three mirrors, two served
    for (const json& r : to_candidate) {
      SCOPED_TRACE(r["body"].get<std::string>());
      if (c.candidate_receives) {
        // The "(none)" default makes a missing header fail as a plain mismatch.
        EXPECT_EQ(r["headers"].value("authorization", "(none)"), *c.candidate_receives);
      } else {
        EXPECT_FALSE(r["headers"].contains("authorization")) << r["headers"].dump();
      }
    }
    const json to_incumbent = incumbent_.requests();
    // These are the two shadow requests and canary-out; canary-in and cut went to the candidate.
    EXPECT_EQ(to_incumbent.size(), 3u);
    for (const json& r : to_incumbent) {
      EXPECT_EQ(r["headers"].value("authorization", "(none)"), "Bearer client-key");
    }
  }
}

// Sends one key from each side of the share and expects a mirror for the outside one only, as the
// candidate serves the inside one itself.
TEST_F(Mirroring, CanaryMirrorsOnlyTheRequestsTheIncumbentServes) {
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", candidate_.url(), "--no-capture"},
             gateway_env());
  set_phase(gw.port(), R"({"phase":"canary","percent":30})");
  const auto [inside, outside] = canary_keys(30);
  auto served_by_candidate =
      chat(gw.port(), chat_body("inside", false), {{"x-request-id", inside}});
  EXPECT_EQ(served_by_candidate.header("x-tarvo-backend"), "candidate");
  auto served_by_incumbent =
      chat(gw.port(), chat_body("outside", false), {{"x-request-id", outside}});
  EXPECT_EQ(served_by_incumbent.header("x-tarvo-backend"), "incumbent");

  const json mirrors = mirrors_at_least(gw.port(), 1);
  // Needs exactly one, since the helper accepts more and a mirror of the inside request would be a
  // second.
  ASSERT_EQ(mirrors.size(), 1u) << mirrors.dump();
  EXPECT_EQ(mirrors[0]["model"], "outside");
  const auto records = by_model(get_json(gw.port(), "/metrics/requests"));
  EXPECT_EQ(records.at("inside")["mirrored_to"], nullptr);
  EXPECT_EQ(records.at("outside")["mirrored_to"], "candidate");
  EXPECT_EQ(candidate_.requests().size(), 2u);  // the served one and the mirror
}

TEST_F(Mirroring, OffCutAndSplitMirrorNothing) {
  Gateway gw({"--upstream", incumbent_.url(), "--candidate", candidate_.url(), "--no-capture"},
             gateway_env());
  // Split is tried in both directions, because a request served by the incumbent must not be
  // mirrored there either.
  const std::pair<const char*, const char*> phases[] = {
      {"off", R"({"phase":"off"})"},
      {"cut", R"({"phase":"cut"})"},
      {"split-candidate", R"({"phase":"split","to_candidate":true})"},
      {"split-incumbent", R"({"phase":"split","to_candidate":false})"},
  };
  // The phase's label doubles as the model name, which tells its record apart in the loop at the
  // end.
  for (const auto& [name, phase] : phases) {
    SCOPED_TRACE(name);
    set_phase(gw.port(), phase);
    EXPECT_EQ(chat(gw.port(), chat_body(name, true)).status, 200);
  }
  // A mirrored marker: once its record is there, an earlier mirror would be too.
  set_phase(gw.port(), R"({"phase":"shadow"})");
  EXPECT_EQ(chat(gw.port(), chat_body("marker", true)).status, 200);
  const json mirrors = mirrors_at_least(gw.port(), 1);
  // A second record here would be a mirror from one of the four phases above.
  ASSERT_EQ(mirrors.size(), 1u) << mirrors.dump();
  EXPECT_EQ(mirrors[0]["model"], "marker");
  for (const auto& [model, record] : by_model(get_json(gw.port(), "/metrics/requests"))) {
    SCOPED_TRACE(model);
    EXPECT_EQ(record["mirrored_to"], model == "marker" ? json("candidate") : json(nullptr));
  }
}

// With no candidate the gateway starts without mirroring, so shadow has to be set before a mirror
// appears.
TEST_F(Mirroring, WithoutACandidateShadowMirrorsToTheIncumbentItself) {
  Gateway gw({"--upstream", incumbent_.url(), "--no-capture"}, gateway_env());
  EXPECT_EQ(chat(gw.port(), chat_body("before", false)).status, 200);  // off: no mirror
  set_phase(gw.port(), R"({"phase":"shadow"})");
  EXPECT_EQ(chat(gw.port(), chat_body("after", false)).status, 200);
  const json mirrors = mirrors_at_least(gw.port(), 1);
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_EQ(mirrors[0]["backend"], "incumbent");
  EXPECT_EQ(mirrors[0]["model"], "after");
  EXPECT_EQ(mirrors[0]["status"], 200);
  // Three requests: "before", "after" and the mirror of "after".
  EXPECT_EQ(incumbent_.requests().size(), 3u);
  EXPECT_EQ(by_model(get_json(gw.port(), "/metrics/requests")).at("after")["mirrored_to"],
            "incumbent");
}

}  // namespace
}  // namespace tarvo::test
