// The JSON the control surface writes: transitions, the phase listing and refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "control/control_error.hpp"
#include "control/phase_listing.hpp"
#include "control/transition.hpp"

namespace tarvo::control {
namespace {

using router::Phase;

// `append_json` adds to the caller's buffer; starting from an empty one gives the text of this
// transition alone.
std::string json_of(const Transition& t) {
  std::string out;
  t.append_json(out);
  return out;
}

// The comparison is on text because member order is part of what is checked, and parsing would
// lose it. The percents are members of their own beside the phases: the second row keeps `canary`
// at 200 in the phase object while `from_percent` is 100. An absent cluster is written as `null`,
// the empty name as `""`.
TEST(TransitionJson, MembersInDeclarationOrderWithTagFirstPhases) {
  struct Case {
    Transition transition;
    const char* json;
  };
  const Case cases[] = {
      {{std::nullopt, Phase::shadow(), Phase::canary(10), 0, 10, "first look", true, 1765800000},
       R"({"cluster":null,"from":{"phase":"shadow"},"to":{"phase":"canary","percent":10},)"
       R"("from_percent":0,"to_percent":10,"reason":"first look","confirmed":true,"at":1765800000})"},
      {{"eu", Phase::canary(200), Phase::split(false), 100, 0, " back \"off\" ", false, 0},
       R"({"cluster":"eu","from":{"phase":"canary","percent":200},)"
       R"("to":{"phase":"split","to_candidate":false},"from_percent":100,"to_percent":0,)"
       R"("reason":" back \"off\" ","confirmed":false,"at":0})"},
      {{"", Phase::cut(), Phase::off(), 100, 0, "r\n", false, 5},
       R"({"cluster":"","from":{"phase":"cut"},"to":{"phase":"off"},"from_percent":100,)"
       R"("to_percent":0,"reason":"r\n","confirmed":false,"at":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_of(c.transition), c.json);
    // This checks the expected literal itself, so a slip in its hand-written escapes cannot pass
    // merely by matching the output.
    EXPECT_TRUE(nlohmann::json::accept(c.json));
  }
}

TEST(TransitionJson, ArrayKeepsOrderAndEmptyIsEmpty) {
  EXPECT_EQ(transitions_json({}), "[]");
  Transition a{std::nullopt, Phase::off(), Phase::shadow(), 0, 0, "a", false, 1};
  Transition b{"us", Phase::shadow(), Phase::cut(), 0, 100, "b", true, 2};
  // The array is exactly the single texts joined by commas, without blanks and in the order given.
  EXPECT_EQ(transitions_json({a, b}), "[" + json_of(a) + "," + json_of(b) + "]");
}

// `\xff` can never occur in UTF-8, and `\xc3` opens a two-byte sequence that the string ends
// before completing. Each becomes U+FFFD, the bytes EF BF BD, while the readable text around it
// stays. With its default settings, nlohmann's `dump` would throw on such input.
TEST(TransitionJson, InvalidUtf8IsReplacedNotThrown) {
  Transition t{"\xff", Phase::off(), Phase::off(), 0, 0, "bad \xc3", false, 0};
  // The parser refuses malformed UTF-8, so getting past this line already shows that the written
  // text is well-formed.
  auto parsed = nlohmann::json::parse(json_of(t));
  EXPECT_EQ(parsed["cluster"], "\xEF\xBF\xBD");
  EXPECT_EQ(parsed["reason"], "bad \xEF\xBF\xBD");
}

// What is written must read back equal, including the awkward values: blanks around the reason, a
// newline and a non-ASCII letter, an absent cluster as against an empty name, and the largest
// 64-bit `at`, which would lose digits if it passed through a double.
TEST(TransitionJson, ReadsBackWhatItWrites) {
  const Transition cases[] = {
      {std::nullopt, Phase::shadow(), Phase::canary(200), 0, 100, "  why \u00e9\n", true, 0},
      {"eu", Phase::split(true), Phase::cut(), 100, 100, "r", false, 1765800000},
      {"", Phase::off(), Phase::split(false), 0, 0, "r", false, UINT64_MAX},
  };
  for (const auto& t : cases) {
    std::string text;
    t.append_json(text);
    SCOPED_TRACE(text);
    auto read = transition_from_text(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, t);
  }
  // Adjacent literals join, so an entry ends only at a comma. In turn the entries are not an
  // object, not JSON, have a numeric cluster, an unknown phase name, a percent of 101, no
  // `confirmed`, and a negative `at`. A stored percent may therefore not exceed 100, although a
  // canary phase itself may hold 200.
  const char* refused[] = {
      "[]",
      "not json",
      R"({"cluster":1,"from":{"phase":"off"},"to":{"phase":"off"},"from_percent":0,)"
      R"("to_percent":0,"reason":"r","confirmed":false,"at":0})",
      R"({"from":{"phase":"nope"},"to":{"phase":"off"},"from_percent":0,"to_percent":0,)"
      R"("reason":"r","confirmed":false,"at":0})",
      R"({"from":{"phase":"off"},"to":{"phase":"off"},"from_percent":101,"to_percent":0,)"
      R"("reason":"r","confirmed":false,"at":0})",
      R"({"from":{"phase":"off"},"to":{"phase":"off"},"from_percent":0,"to_percent":0,)"
      R"("reason":"r","at":0})",
      R"({"from":{"phase":"off"},"to":{"phase":"off"},"from_percent":0,"to_percent":0,)"
      R"("reason":"r","confirmed":false,"at":-1})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Only the refusal is checked, so the wording of the errors may change freely.
    EXPECT_FALSE(transition_from_text(text).ok());
  }
}

// Unlike a transition, the listing has its keys in alphabetical order at both levels, so `percent`
// comes before `phase` in a canary. Byte order also puts `EU` before `eu`, since capitals have the
// lower codes.
TEST(PhaseListing, KeysInByteOrderDefaultFirst) {
  // Shadow serves the candidate 0 percent and still counts as transitional, so that flag cannot be
  // derived from the percent.
  EXPECT_EQ(phase_listing_json({{std::nullopt, Phase::shadow()}}),
            R"({"routes":[{"candidate_percent":0,"cluster":null,"phase":{"phase":"shadow"},)"
            R"("transitional":true}]})");
  // The effective percent is capped while the phase keeps its raw value: `canary(200)` lists
  // `candidate_percent` 100 beside `percent` 200. A split towards the candidate also gives 100,
  // but is not transitional.
  EXPECT_EQ(
      phase_listing_json({{std::nullopt, Phase::canary(200)},
                          {"EU", Phase::split(true)},
                          {"eu", Phase::canary(10)},
                          {"us", Phase::off()}}),
      R"({"routes":[)"
      R"({"candidate_percent":100,"cluster":null,"phase":{"percent":200,"phase":"canary"},"transitional":true},)"
      R"({"candidate_percent":100,"cluster":"EU","phase":{"phase":"split","to_candidate":true},"transitional":false},)"
      R"({"candidate_percent":10,"cluster":"eu","phase":{"percent":10,"phase":"canary"},"transitional":true},)"
      R"({"candidate_percent":0,"cluster":"us","phase":{"phase":"off"},"transitional":false}]})");
}

// Each kind of error fixes its HTTP status and its message, and the body wraps that message. The
// two escalation rows differ only in their numbers, which shows that both percents come from the
// error and are not fixed text.
TEST(ControlError, StatusMessageAndBody) {
  struct Case {
    ControlError error;
    unsigned status;
    const char* message;
  };
  const Case cases[] = {
      {{ControlError::Unauthorized{}}, 401, "missing or invalid admin token"},
      {{ControlError::MissingReason{}}, 400, "a phase change must carry a reason"},
      {{ControlError::UnconfirmedEscalation{0, 10}},
       403,
       "this raises candidate traffic from 0% to 10% \u2014 an escalation needs `confirmed: "
       "true`, which only a human may set. De-escalations and rollbacks do not."},
      {{ControlError::UnconfirmedEscalation{40, 100}},
       403,
       "this raises candidate traffic from 40% to 100% \u2014 an escalation needs `confirmed: "
       "true`, which only a human may set. De-escalations and rollbacks do not."},
      {{ControlError::StoreUnavailable{"database is locked"}},
       503,
       "state store unavailable: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.message(), c.message);
    // Building the expectation with the library leaves the escaping of quotes and non-ASCII text
    // to it, and `ordered_json` keeps the members in the order they are assigned here.
    nlohmann::ordered_json expected;
    expected["error"]["message"] = c.message;
    expected["error"]["type"] = "control_error";
    EXPECT_EQ(c.error.body(), expected.dump());
  }
  // One body is also spelled out by hand, so the exact bytes are fixed without relying on the
  // library's output.
  EXPECT_EQ(ControlError{ControlError::Unauthorized{}}.body(),
            R"({"error":{"message":"missing or invalid admin token","type":"control_error"}})");
}

}  // namespace
}  // namespace tarvo::control
