// The control surface over real sockets: phase changes with their refusals and transitions,
// malformed bodies, the admin token, the phase listing, the history and the log lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

const std::string upstream = "http://127.0.0.1:9/v1";    // never called by these tests
const std::string candidate = "http://127.0.0.1:10/v1";  // never called either
// One value serves as the gateway's configured token, as the bearer credential and as the text
// searched for in the log, so it must be distinctive enough not to turn up in a log line by
// chance.
const std::string token = "tok-s3cret-0123456789";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The argument replaces the whole Authorization value, scheme included, so a caller can send
// "Bearer nope" or a bare "x". The default is the one form the gateway accepts.
HeaderList with_token(const std::string& authorization = "Bearer " + token) {
  return {{"content-type", "application/json"}, {"authorization", authorization}};
}

// Headers passed in replace the defaults rather than adding to them, so a caller that leaves one
// out on purpose must still supply the other.
HttpResponse post_phase(std::uint16_t port, const std::string& body,
                        const HeaderList& headers = with_token()) {
  return http_request(port, "POST", "/control/phase", body, headers);
}

// Both phase and cluster_member are spliced in as raw JSON, and cluster_member must bring its own
// trailing comma. For example, {"phase":"off"} alone gives
// {"phase":{"phase":"off"},"reason":"test"}. An unconfirmed change leaves the confirmed key out
// instead of sending false.
std::string change_body(const std::string& phase, bool confirmed = false,
                        const std::string& cluster_member = "") {
  return "{" + cluster_member + R"("phase":)" + phase + R"(,"reason":"test")" +
         (confirmed ? R"(,"confirmed":true)" : "") + "}";
}

// The result is compared with the answer byte for byte, so wording and punctuation both matter.
// For 0 and 10 it begins "this raises candidate traffic from 0% to 10%".
std::string escalation_message(int from, int to) {
  return "this raises candidate traffic from " + std::to_string(from) + "% to " +
         std::to_string(to) +
         "% \u2014 an escalation needs `confirmed: true`, which only a human may set. "
         "De-escalations and rollbacks do not.";
}

// The json type sorts its keys and dumps without spaces, which gives message before type.
// Non-ASCII characters such as the dash in the escalation text stay raw UTF-8 and are not turned
// into escapes.
std::string error_body(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "control_error"}}}}.dump();
}

class ControlSurface : public ::testing::Test {
 protected:
  // Must run before port(), phases() or history(), which dereference gateway_. On a second call
  // the new gateway is built first and the old one is destroyed by the assignment.
  void start(std::vector<std::string> extra = {"--candidate", candidate},
             std::optional<std::string> admin_token = token) {
    std::vector<std::string> args{"--upstream", upstream, "--no-capture"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = plain_log_env("warn");
    // The value is optional: an empty optional stands for an unset variable, which differs from a
    // variable set to the empty string.
    env["TARVO_ADMIN_TOKEN"] = admin_token;
    gateway_ = std::make_unique<Gateway>(args, env);
  }
  std::uint16_t port() const { return gateway_->port(); }
  // Each call sends a new request, so a result kept from before a change can be compared with one
  // read after it.
  json phases() const { return get_json(port(), "/control/phase"); }
  json history() const { return get_json(port(), "/control/history"); }

  // Null until start() runs; the fixture owns the process for the length of one test.
  std::unique_ptr<Gateway> gateway_;
};

// One gateway takes all the steps, so each step starts from the phase left by the last accepted
// one. Moving, adding or removing a row changes the shares expected further down, and also the
// final listing and log lines.
TEST_F(ControlSurface, PhaseChangesAreCheckedForEscalationAndRecorded) {
  start();
  struct Step {
    const char* name;
    std::string body;
    int status;
    // Accepted: the transition's from, to and shares; refused: the shares of the message.
    const char* from;
    const char* to;
    int from_percent;
    int to_percent;
  };
  const std::string canary10 = R"({"phase":"canary","percent":10})";
  // On the default route the accepted steps take the candidate's share through 0, 10, 5, 5, 100,
  // 100, 0, 0 and finally 100. Only a rise needs confirmation: 10 to 5, 5 to 5 and 100 to 100 pass
  // without it. The eu rows go from 0 to 10 on a route of their own and leave the default route in
  // shadow, which is why the last row starts from 0.
  const Step steps[] = {
      {"shadow to canary 10 unconfirmed", change_body(canary10), 403, nullptr, nullptr, 0, 10},
      {"the same, confirmed", change_body(canary10, true), 200, R"({"phase":"shadow"})",
       R"({"phase":"canary","percent":10})", 0, 10},
      {"canary 10 to 5 needs no confirmation", change_body(R"({"phase":"canary","percent":5})"),
       200, R"({"phase":"canary","percent":10})", R"({"phase":"canary","percent":5})", 10, 5},
      {"the same share is no escalation", change_body(R"({"phase":"canary","percent":5})"), 200,
       R"({"phase":"canary","percent":5})", R"({"phase":"canary","percent":5})", 5, 5},
      {"canary 5 to cut unconfirmed", change_body(R"({"phase":"cut"})"), 403, nullptr, nullptr, 5,
       100},
      {"cut, confirmed", change_body(R"({"phase":"cut"})", true), 200,
       R"({"phase":"canary","percent":5})", R"({"phase":"cut"})", 5, 100},
      {"cut to split to the candidate: 100 to 100",
       change_body(R"({"phase":"split","to_candidate":true})"), 200, R"({"phase":"cut"})",
       R"({"phase":"split","to_candidate":true})", 100, 100},
      {"rollback to off", change_body(R"({"phase":"off"})"), 200,
       R"({"phase":"split","to_candidate":true})", R"({"phase":"off"})", 100, 0},
      {"off to shadow, confirmed though not needed: recorded as sent",
       change_body(R"({"phase":"shadow"})", true), 200, R"({"phase":"off"})",
       R"({"phase":"shadow"})", 0, 0},
      {"canary 200 unconfirmed names the capped share",
       change_body(R"({"phase":"canary","percent":200})"), 403, nullptr, nullptr, 0, 100},
      {"a new cluster inherits the default's shadow, so canary is an escalation",
       change_body(canary10, false, R"("cluster":"eu",)"), 403, nullptr, nullptr, 0, 10},
      {"a new cluster's first change starts from the default's phase",
       change_body(canary10, true, R"("cluster":"eu",)"), 200, R"({"phase":"shadow"})",
       R"({"phase":"canary","percent":10})", 0, 10},
      {"cluster null is the default route",
       change_body(R"({"phase":"canary","percent":200})", true, R"("cluster":null,)"), 200,
       R"({"phase":"shadow"})", R"({"phase":"canary","percent":200})", 0, 100},
  };
  // Built from the answers themselves, so the history can be compared with what each caller was
  // told, including the varying time.
  std::vector<json> accepted;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Taken before the request so that a refusal can be shown to have left every route as it was.
    const json before_phases = phases();
    auto r = post_phase(port(), s.body);
    // Stops the test at once, because after an unexpected status the later steps would start from
    // the wrong phase.
    ASSERT_EQ(r.status, s.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (s.status != 200) {
      EXPECT_EQ(r.body, error_body(escalation_message(s.from_percent, s.to_percent)));
      EXPECT_EQ(phases(), before_phases);
      continue;
    }
    // The request is parsed back to learn which cluster and confirmation to expect. A missing
    // cluster falls back to a null value, so it prints as null just like an explicit null, while
    // "eu" prints with its quotes.
    const json sent = json::parse(s.body);
    const json t = json::parse(r.body);
    // Members in declaration order, phases tag first.
    std::string expected_prefix =
        R"({"cluster":)" + sent.value("cluster", json()).dump() + R"(,"from":)" + s.from +
        R"(,"to":)" + s.to + R"(,"from_percent":)" + std::to_string(s.from_percent) +
        R"(,"to_percent":)" + std::to_string(s.to_percent) + R"(,"reason":"test","confirmed":)" +
        (sent.value("confirmed", false) ? "true" : "false") + R"(,"at":)";
    // The raw text is compared because parsing would lose the member order. The prefix stops at
    // the time, which differs on each run; a body shorter than the prefix simply compares unequal.
    EXPECT_EQ(r.body.substr(0, expected_prefix.size()), expected_prefix);
    // The time cannot be predicted, so it only gets a lower bound.
    EXPECT_GT(t["at"].get<std::uint64_t>(), 1700000000u);
    accepted.push_back(t);
  }
  // Every accepted change, in order; none of the refused ones.
  EXPECT_EQ(history(), json(accepted));
  // Parsing and dumping again sorts the keys, so this checks content and route order, not the
  // order of keys on the wire. The default route keeps the percent of 200 as it was sent, while
  // its candidate_percent is capped at 100.
  EXPECT_EQ(
      get_json(port(), "/control/phase").dump(),
      R"({"routes":[)"
      R"({"candidate_percent":100,"cluster":null,"phase":{"percent":200,"phase":"canary"},"transitional":true},)"
      R"({"candidate_percent":10,"cluster":"eu","phase":{"percent":10,"phase":"canary"},"transitional":true}]})");

  // The log lines, in the order of the steps (standard error is read as it comes).
  const char* const lines[] = {
      R"( WARN tarvo_gateway::control: refused an unconfirmed escalation cluster="default" )"
      R"(from=0 to=10 reason="test")",
      R"( WARN tarvo_gateway::control: phase changed cluster="default" from=0 to=10 )"
      R"(confirmed=true reason="test")",
      R"( WARN tarvo_gateway::control: refused an unconfirmed escalation cluster="eu" from=0 )"
      R"(to=10 reason="test")",
      R"( WARN tarvo_gateway::control: phase changed cluster="eu" from=0 to=10 confirmed=true )"
      R"(reason="test")",
      R"( WARN tarvo_gateway::control: phase changed cluster="default" from=0 to=100 )"
      R"(confirmed=true reason="test")",
  };
  // The lines travel through standard error separately from the HTTP answers, so each gets up to
  // five seconds to arrive. A missing one is reported without hiding the rest.
  for (const char* line : lines) {
    EXPECT_TRUE(gateway_->process().wait_for_stderr(line, 5s)) << line;
  }
  // Read after the waits, so the search for the token covers a log that already holds the lines
  // about the changes.
  const std::string log = gateway_->process().stderr_text();
  EXPECT_EQ(log.find(token), std::string::npos);
}

// With a candidate and no change made yet, the default route is in shadow with a share of 0. The
// bodies are compared as raw text, which fixes key order and spacing too.
TEST_F(ControlSurface, ListingsStartEmptyAndShowTheStartPhase) {
  start();
  EXPECT_EQ(history(), json::array());
  auto r = http_request(port(), "GET", "/control/phase");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"routes":[{"candidate_percent":0,"cluster":null,"phase":{"phase":"shadow"},"transitional":true}]})");
  auto h = http_request(port(), "GET", "/control/history");
  EXPECT_EQ(h.header("content-type"), "application/json");
  EXPECT_EQ(h.body, "[]");
}

// Every case carries the right token, so no refusal here can come from authorization.
TEST_F(ControlSurface, MalformedBodiesChangeNothing) {
  start();
  struct Case {
    const char* name;
    // An empty optional sends no Content-Type header at all, which is a different case from a
    // wrong one.
    std::optional<std::string> content_type;
    std::string body;
    int status;
    const char* answer_begins;  // a plain-text answer, or the JSON refusal
  };
  // Text that is not valid JSON gets 400 with this opening; valid JSON of the wrong shape gets 422
  // with the next one. Only the opening is compared, because the detail after it depends on the
  // fault.
  const char* const parse = "Failed to parse the request body as JSON: ";
  const char* const fit = "Failed to deserialize the JSON body into the target type: ";
  // The NUL case passes an explicit length of 2, since a plain C string would end at the NUL and
  // send a valid change. The last case's reason alone is 2097152 bytes, so the JSON around it
  // pushes the body past 2 MiB. The blank reason has the right shape and fails a later check,
  // hence its JSON answer.
  const Case cases[] = {
      {"bare string phase", "application/json", R"({"phase":"canary","reason":"r"})", 422, fit},
      {"upper-case tag", "application/json",
       R"({"phase":{"phase":"Canary","percent":5},"reason":"r","confirmed":true})", 422, fit},
      {"fractional percent", "application/json",
       R"({"phase":{"phase":"canary","percent":5.5},"reason":"r","confirmed":true})", 422, fit},
      {"percent over 255", "application/json",
       R"({"phase":{"phase":"canary","percent":300},"reason":"r","confirmed":true})", 422, fit},
      {"canary without percent", "application/json",
       R"({"phase":{"phase":"canary"},"reason":"r","confirmed":true})", 422, fit},
      {"missing reason", "application/json", R"({"phase":{"phase":"off"}})", 422, fit},
      {"a body that is an array", "application/json", R"([{"phase":{"phase":"off"}}])", 422, fit},
      {"not JSON", "application/json", "phase=off", 400, parse},
      {"cut-off JSON", "application/json", R"({"phase":{"phase":"off"},"reason":)", 400, parse},
      {"empty body", "application/json", "", 400, parse},
      {"NUL after a whole change", "application/json",
       change_body(R"({"phase":"cut"})", true) + std::string("\0x", 2), 400, parse},
      {"invalid UTF-8 in a string", "application/json",
       "{\"phase\":{\"phase\":\"off\"},\"reason\":\"\xff\"}", 400, parse},
      {"text content type", "text/plain", R"({"phase":{"phase":"off"},"reason":"r"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json as a text type", "text/json", R"({"phase":{"phase":"off"},"reason":"r"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", std::nullopt, R"({"phase":{"phase":"off"},"reason":"r"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"blank reason", "application/json", R"({"phase":{"phase":"off"},"reason":" \t\n "})", 400,
       R"({"error":{"message":"a phase change must carry a reason","type":"control_error"}})"},
      {"over 2 MiB", "application/json",
       R"({"phase":{"phase":"off"},"reason":")" + std::string(2 * 1024 * 1024, 'r') + R"("})", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  const json phases_before = phases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers{{"authorization", "Bearer " + token}};
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto r = post_phase(port(), c.body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(r.body.rfind(c.answer_begins, 0), 0u) << r.body;
    // Status 400 covers two kinds of answer: parse errors in plain text and the blank reason in
    // JSON. The first character tells them apart.
    if (c.status == 415 || c.status == 422 || (c.status == 400 && r.body.front() != '{')) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Checked once after the loop, so a single case that got through would show up here.
  EXPECT_EQ(phases(), phases_before);
  EXPECT_EQ(history(), json::array());
}

// Fixes the order of the checks: the body's shape first, then the token, then whether the reason
// is blank.
TEST_F(ControlSurface, RefusalsOfTheBodyNameTheKeyAndComeBeforeTheToken) {
  start();
  // A malformed body gets the same answer with a wrong token or none at all.
  const std::string body = R"({"phase":{"phase":"canary","percent":300},"reason":"r"})";
  // The percent of 300 lies outside 0-255, so the right token does not help; this answer is the
  // reference for the other two.
  const auto with = post_phase(port(), body);
  const auto wrong = post_phase(port(), body, with_token("Bearer nope"));
  const auto none = post_phase(port(), body, {{"content-type", "application/json"}});
  EXPECT_EQ(with.status, 422);
  EXPECT_EQ(with.body,
            "Failed to deserialize the JSON body into the target type: at \"phase\": key "
            "\"percent\" must be an integer 0-255");
  EXPECT_EQ(wrong.status, with.status);
  EXPECT_EQ(wrong.body, with.body);
  EXPECT_EQ(none.body, with.body);
  // Here the Authorization value is just "x", without any scheme, and the missing key is still
  // what gets reported.
  const auto no_reason = post_phase(port(), R"({"phase":{"phase":"off"}})", with_token("x"));
  EXPECT_EQ(no_reason.status, 422);
  EXPECT_EQ(no_reason.body,
            "Failed to deserialize the JSON body into the target type: missing key \"reason\"");
  // A blank reason is judged after the token: a wrong token is told first.
  const auto blank =
      post_phase(port(), R"({"phase":{"phase":"off"},"reason":"   "})", with_token("Bearer nope"));
  // With the right token the same kind of body gets 400, as the malformed bodies test shows.
  EXPECT_EQ(blank.status, 401);
}

// The phases sent are off and shadow, both with a share of 0, so no case needs confirmation.
TEST_F(ControlSurface, AcceptedBodyFormsAndIgnoredKeys) {
  start();
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // In the first row Confirmed is an unknown key because of its capital letter, so its value of 7
  // is not a type error. The percent beside off is ignored in the same way.
  const Case cases[] = {
      {"unknown keys are ignored", "application/json",
       R"({"phase":{"phase":"off","percent":40},"reason":"r","extra":{"a":[1,2]},"Confirmed":7})"},
      {"parameters in the content type", "application/json; charset=utf-8",
       R"({"phase":{"phase":"shadow"},"reason":"r"})"},
      {"a +json type", "application/merge-patch+json", R"({"phase":{"phase":"off"},"reason":"r"})"},
      {"upper-case content type", "Application/JSON", R"({"phase":{"phase":"off"},"reason":"r"})"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post_phase(port(), c.body,
                        {{"content-type", c.content_type}, {"authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body;
    // Each accepted change adds exactly one entry, even the last one, which moves from off to off.
    EXPECT_EQ(history().size(), ++n);
  }
  // The percent of 40 sent with off must not appear in the recorded phase.
  EXPECT_EQ(history()[0]["to"], json::parse(R"({"phase":"off"})"));
}

TEST_F(ControlSurface, TokensOtherThanTheExactBearerFormAreRefused) {
  start();
  // Going from shadow to off is well formed and needs no confirmation, which leaves the token as
  // the only possible reason for a refusal.
  const std::string body = change_body(R"({"phase":"off"})");
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
  };
  // Near misses of the accepted value. The case with a byte replaced keeps the right length, so a
  // length check alone would not catch it.
  const Case cases[] = {
      {"no header", std::nullopt},
      {"lower-case scheme", "bearer " + token},
      {"two spaces", "Bearer  " + token},
      {"one extra trailing character", "Bearer " + token + "x"},
      {"one character short", "Bearer " + token.substr(0, token.size() - 1)},
      {"non-ASCII bytes", "Bearer " + token + "\xc3\xa9"},
      {"non-ASCII in place of a byte", "Bearer " + token.substr(0, token.size() - 1) + "\xc3"},
      {"another scheme", "Basic " + token},
      {"the token alone", token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers{{"content-type", "application/json"}};
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    auto r = post_phase(port(), body, headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // All the cases get the same message, so the answer does not tell a missing header from a
    // wrong token.
    EXPECT_EQ(r.body, error_body("missing or invalid admin token"));
  }
  EXPECT_EQ(history(), json::array());
  // The exact form passes.
  EXPECT_EQ(post_phase(port(), body).status, 200);
  // Searched after both refused and accepted requests, so neither path may have written the token
  // to the log.
  EXPECT_EQ(gateway_->process().stderr_text().find(token), std::string::npos);
}

// An empty configured token must not count as a token that an empty credential can match, which is
// why "Bearer " with nothing after it is tried against both settings.
TEST_F(ControlSurface, WithoutAConfiguredTokenEveryChangeIsRefused) {
  for (std::optional<std::string> configured :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(configured ? "empty TARVO_ADMIN_TOKEN" : "unset TARVO_ADMIN_TOKEN");
    // The second round replaces the first gateway, so the empty history below belongs to the
    // setting under test.
    start({"--candidate", candidate}, configured);
    for (const std::string& authorization : {std::string("Bearer "), "Bearer " + token}) {
      auto r = post_phase(port(), change_body(R"({"phase":"off"})"), with_token(authorization));
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, error_body("missing or invalid admin token"));
    }
    // The listings still answer.
    EXPECT_EQ(phases()["routes"].size(), 1u);
    EXPECT_EQ(history(), json::array());
  }
}

}  // namespace
}  // namespace tarvo::test
