/*
 * Pins how a phase behaves and how it is written as and read from JSON. There are two writers,
 * write_phase and the nlohmann conversion, and two readers, phase_from_text and phase_from_json;
 * the round-trip test joins each writer to its reader. The remaining tests feed the readers input
 * that must be accepted or refused, and check that a refusal carries a message about the right
 * key. The exact texts are part of what is tested, so rewording an error or reordering keys means
 * changing the tables here.
 */
#include "router/phase.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tarvo::router {
namespace {

TEST(Phase, ShareAndTransitionalFlag) {
  struct Case {
    Phase phase;
    int share;
    bool transitional;
  };
  // A share of 0 or 100 doesn't decide the flag: canary 0 and canary 100 are transitional, while
  // off, cut and split are not. Canary values above 100 are accepted, but their share is capped,
  // so 101 and 255 both give 100.
  const Case cases[] = {
      {Phase::off(), 0, false},         {Phase::shadow(), 0, true},
      {Phase::canary(0), 0, true},      {Phase::canary(40), 40, true},
      {Phase::canary(100), 100, true},  {Phase::canary(101), 100, true},
      {Phase::canary(255), 100, true},  {Phase::cut(), 100, false},
      {Phase::split(true), 100, false}, {Phase::split(false), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(write_phase(c.phase));
    EXPECT_EQ(c.phase.candidate_percent(), c.share);
    EXPECT_EQ(c.phase.is_transitional(), c.transitional);
  }
}

TEST(PhaseJson, WritesTagFirstAndGenericValueInKeyOrder) {
  struct Case {
    Phase phase;
    const char* written;
    const char* generic;
  };
  // The generic form comes out sorted by key because nlohmann::json keeps its objects that way:
  // "percent" sorts before "phase", and "phase" before "to_candidate". Canary 200 is written as
  // 200, so the cap applies to the share only and the stored percent survives a round trip.
  const Case cases[] = {
      {Phase::off(), R"({"phase":"off"})", R"({"phase":"off"})"},
      {Phase::shadow(), R"({"phase":"shadow"})", R"({"phase":"shadow"})"},
      {Phase::canary(10), R"({"phase":"canary","percent":10})",
       R"({"percent":10,"phase":"canary"})"},
      {Phase::canary(200), R"({"phase":"canary","percent":200})",
       R"({"percent":200,"phase":"canary"})"},
      {Phase::cut(), R"({"phase":"cut"})", R"({"phase":"cut"})"},
      {Phase::split(true), R"({"phase":"split","to_candidate":true})",
       R"({"phase":"split","to_candidate":true})"},
      {Phase::split(false), R"({"phase":"split","to_candidate":false})",
       R"({"phase":"split","to_candidate":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_phase(c.phase), c.written);
    EXPECT_EQ(nlohmann::json(c.phase).dump(), c.generic);
    // Both forms read back to the same phase.
    auto read = phase_from_text(c.written);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.phase);
    auto generic = phase_from_json(nlohmann::json(c.phase));
    ASSERT_TRUE(generic.ok()) << generic.error();
    EXPECT_EQ(*generic, c.phase);
  }
}

TEST(PhaseJson, ReadsEveryTagAndIgnoresUnusedKeys) {
  struct Case {
    const char* text;
    Phase expected;
  };
  // A key that the tag does not use is not even checked for its type: shadow accepts a
  // "to_candidate" holding a string.
  const Case cases[] = {
      {R"({"phase":"off","percent":40})", Phase::off()},
      {R"({"phase":"shadow","to_candidate":"x"})", Phase::shadow()},
      {R"({"phase":"cut","to_candidate":true})", Phase::cut()},
      {R"({"percent":0,"phase":"canary"})", Phase::canary(0)},
      {R"({"phase":"canary","percent":255})", Phase::canary(255)},
      {R"({"phase":"canary","percent":7,"reason":"x"})", Phase::canary(7)},
      {R"({"phase":"split","to_candidate":false})", Phase::split(false)},
      {R"({"phase":"canary","percent":1,"percent":9})", Phase::canary(9)},  // last key wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = phase_from_text(c.text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(PhaseJson, ValuesBuiltInCodeReadLikeParsedOnes) {
  // A signed integer (as nlohmann stores an int) is as good as a parsed unsigned one.
  auto built = phase_from_json({{"phase", "canary"}, {"percent", 5}});
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(*built, Phase::canary(5));
  // -1 and 256 lie just outside the range. Narrowed to eight bits without a check they would
  // become 255 and 0, both valid percents, so the range has to be tested on the wide value.
  EXPECT_FALSE(phase_from_json({{"phase", "canary"}, {"percent", -1}}).ok());
  EXPECT_FALSE(phase_from_json({{"phase", "canary"}, {"percent", 256}}).ok());
}

TEST(PhaseJson, ParseErrorsNameTheOffendingKey) {
  struct Case {
    const char* text;
    const char* names;  // the text the error must contain
  };
  // Tags and keys match byte for byte, so "Canary", " off" and "Phase" are refused. A percent of
  // 5.0 is refused although it is whole, because JSON with a decimal point parses as a float.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so nlohmann also
  // reads it as a float. The last row is a lone 0xff byte, which is not valid UTF-8 and fails in
  // the parser.
  const Case cases[] = {
      {R"("canary")", "must be a JSON object"},
      {R"(["canary"])", "must be a JSON object"},
      {R"(null)", "must be a JSON object"},
      {R"({})", R"(missing key "phase")"},
      {R"({"percent":5})", R"(missing key "phase")"},
      {R"({"Phase":"off"})", R"(missing key "phase")"},
      {R"({"phase":5})", R"(key "phase")"},
      {R"({"phase":null})", R"(key "phase")"},
      {R"({"phase":"Canary","percent":5})", R"(key "phase")"},
      {R"({"phase":"OFF"})", R"(key "phase")"},
      {R"({"phase":" off"})", R"(key "phase")"},
      {R"({"phase":"canary"})", R"(missing key "percent")"},
      {R"({"phase":"canary","percent":5.5})", R"(key "percent")"},
      {R"({"phase":"canary","percent":5.0})", R"(key "percent")"},
      {R"({"phase":"canary","percent":300})", R"(key "percent")"},
      {R"({"phase":"canary","percent":256})", R"(key "percent")"},
      {R"({"phase":"canary","percent":-1})", R"(key "percent")"},
      {R"({"phase":"canary","percent":"5"})", R"(key "percent")"},
      {R"({"phase":"canary","percent":null})", R"(key "percent")"},
      {R"({"phase":"canary","percent":18446744073709551616})", R"(key "percent")"},
      {R"({"phase":"split"})", R"(missing key "to_candidate")"},
      {R"({"phase":"split","to_candidate":1})", R"(key "to_candidate")"},
      {R"({"phase":"split","to_candidate":"true"})", R"(key "to_candidate")"},
      {R"({"phase":"split","to_candidate":null})", R"(key "to_candidate")"},
      {R"({"phase":"off")", "well-formed JSON"},
      {"", "well-formed JSON"},
      {"{\"phase\":\"\xff\"}", "well-formed JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = phase_from_text(c.text);
    // The message is evaluated only when the assertion fails, which is when a phase was read, so
    // dereferencing the result there is valid.
    ASSERT_FALSE(read.ok()) << write_phase(*read);
    EXPECT_NE(read.error().find(c.names), std::string::npos) << read.error();
  }
}

TEST(PhaseJson, ErrorTextsAreExact) {
  EXPECT_EQ(phase_from_text(R"({"phase":"canary"})").error(),
            R"(missing key "percent": a canary phase needs an integer 0-255)");
  EXPECT_EQ(phase_from_text(R"({"phase":"canary","percent":300})").error(),
            R"(key "percent" must be an integer 0-255)");
  EXPECT_EQ(
      phase_from_text(R"({"phase":"bogus"})").error(),
      R"(key "phase" names no known phase; expected "off", "shadow", "canary", "cut" or "split")");
  // The message ends with the JSON type that was found, here "string".
  EXPECT_EQ(phase_from_text(R"("canary")").error(),
            R"(a phase must be a JSON object such as {"phase":"shadow"}, not string)");
}

}  // namespace
}  // namespace tarvo::router
