/*
 * Checks how a parsed JSON document becomes a `PhaseChange` or a one-line description of what is
 * wrong with it. Both tests are tables that hold the body as text, parse it with nlohmann and pass
 * the result to `read_phase_change`, so malformed JSON is outside their scope. The first table
 * compares the whole resulting value, the second the exact error text. Together they fix which
 * keys may be left out, which may be null and which fault is reported first.
 */
#include "control/phase_change.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tarvo::control {
namespace {

using router::Phase;

// Only `phase` and `reason` are required. A cluster that is absent or null means the default
// route, and an absent `confirmed` reads as false. Keys are case-sensitive: the last row sends
// `Confirmed` as true, which counts as an unknown key, so the change stays unconfirmed.
TEST(PhaseChange, ReadsEveryMemberAndDefaults) {
  struct Case {
    const char* body;
    // The members are filled in the order cluster, phase, reason, confirmed. The reason is kept as
    // sent, outer blanks included, and a canary percent of 255 is not cut to 100.
    PhaseChange expected;
  };
  const Case cases[] = {
      {R"({"phase":{"phase":"shadow"},"reason":"r"})", {std::nullopt, Phase::shadow(), "r", false}},
      {R"({"cluster":null,"phase":{"phase":"off"},"reason":"r","confirmed":false})",
       {std::nullopt, Phase::off(), "r", false}},
      {R"({"cluster":"eu","phase":{"phase":"canary","percent":10},"reason":"go","confirmed":true})",
       {"eu", Phase::canary(10), "go", true}},
      // The empty name is a cluster of its own, not the default route.
      {R"({"cluster":"","phase":{"phase":"cut"},"reason":"r"})", {"", Phase::cut(), "r", false}},
      {R"({"phase":{"phase":"split","to_candidate":true},"reason":"  r  "})",
       {std::nullopt, Phase::split(true), "  r  ", false}},
      {R"({"phase":{"phase":"canary","percent":255},"reason":"r"})",
       {std::nullopt, Phase::canary(255), "r", false}},
      // Unknown keys are ignored, in the body and in the phase object; so is a blank reason
      // (judged later, after the admin token).
      {R"({"phase":{"phase":"off","percent":40},"reason":"   ","Confirmed":true,"extra":[1]})",
       {std::nullopt, Phase::off(), "   ", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_phase_change(nlohmann::json::parse(c.body));
    ASSERT_TRUE(read.ok()) << read.error();
    // Comparing the whole value also catches a default that was filled in wrongly, not just the
    // members a row is about.
    EXPECT_EQ(*read, c.expected);
  }
}

// A fault inside the phase object is reported behind `at "phase": `, while a fault in the body's
// own keys has no such prefix. Null is not treated alike everywhere: it is accepted for `cluster`
// but refused for `reason` and `confirmed`.
TEST(PhaseChange, RefusalsNameTheOffendingKeyPath) {
  struct Case {
    const char* body;
    const char* description;
  };
  // No value is coerced: `"true"` is not a boolean, 1 is not `true`, and 5.5 is not rounded. A
  // percent of 5.5, 300 or -1 gets the same range message, whereas a missing percent has one of
  // its own that says a canary needs it.
  const Case cases[] = {
      {R"("canary")",
       R"(a phase change must be a JSON object with "phase" and "reason", not string)"},
      {R"([])", R"(a phase change must be a JSON object with "phase" and "reason", not array)"},
      {R"({"reason":"r"})", R"(missing key "phase")"},
      {R"({"phase":{"phase":"off"}})", R"(missing key "reason")"},
      {R"({"phase":{"phase":"off"},"reason":null})", R"(key "reason" must be a string)"},
      {R"({"phase":{"phase":"off"},"reason":7})", R"(key "reason" must be a string)"},
      {R"({"cluster":3,"phase":{"phase":"off"},"reason":"r"})",
       R"(key "cluster" must be a string or null)"},
      {R"({"phase":{"phase":"off"},"reason":"r","confirmed":"true"})",
       R"(key "confirmed" must be true or false)"},
      {R"({"phase":{"phase":"off"},"reason":"r","confirmed":null})",
       R"(key "confirmed" must be true or false)"},
      {R"({"phase":"canary","reason":"r"})",
       R"(at "phase": a phase must be a JSON object such as {"phase":"shadow"}, not string)"},
      {R"({"phase":{"phase":"Canary","percent":5},"reason":"r"})",
       R"(at "phase": key "phase" names no known phase; expected "off", "shadow", "canary", "cut" or "split")"},
      {R"({"phase":{"percent":5},"reason":"r"})", R"(at "phase": missing key "phase")"},
      {R"({"phase":{"phase":"canary"},"reason":"r"})",
       R"(at "phase": missing key "percent": a canary phase needs an integer 0-255)"},
      {R"({"phase":{"phase":"canary","percent":5.5},"reason":"r"})",
       R"(at "phase": key "percent" must be an integer 0-255)"},
      {R"({"phase":{"phase":"canary","percent":300},"reason":"r"})",
       R"(at "phase": key "percent" must be an integer 0-255)"},
      {R"({"phase":{"phase":"canary","percent":-1},"reason":"r"})",
       R"(at "phase": key "percent" must be an integer 0-255)"},
      {R"({"phase":{"phase":"split","to_candidate":1},"reason":"r"})",
       R"(at "phase": key "to_candidate" must be true or false)"},
      // The phase is read before the reason: a body wrong in both names the phase.
      {R"({"phase":{"phase":"bogus"}})",
       R"(at "phase": key "phase" names no known phase; expected "off", "shadow", "canary", "cut" or "split")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // nlohmann's `parse` throws on malformed text, so each row must be valid JSON; the first is a
    // bare JSON string, quotes included.
    auto read = read_phase_change(nlohmann::json::parse(c.body));
    ASSERT_FALSE(read.ok());
    // The texts are compared in full, so any change to the wording in the reader needs the same
    // change here.
    EXPECT_EQ(read.error(), c.description);
  }
}

}  // namespace
}  // namespace tarvo::control
