/*
 * Checks how a served answer is compared with a candidate's. same_text decides whether two texts
 * match once white space is evened out, and compare fills a Comparison with the text scores, tool
 * call agreement, finish reason match and the latency and length ratios. The tables for compare
 * vary one group of fields and leave the others empty or alike. The order of arguments matters to
 * compare: the served answer comes first and is what the candidate is measured against.
 */
#include "score/compare.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvo::score {
namespace {

using std::chrono::milliseconds;

// A run of white space becomes one space and does not vanish, so "Hel lo" still differs from
// "Hello". U+00A0, U+3000 and U+2028 count as white space, U+200B does not.
TEST(ScoreCompare, SameTextAfterTrimmingAndCollapsingWhiteSpace) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"identical", "Hello there.", "Hello there.", true},
      {"ends trimmed", "  Hello there.\n", "Hello there.", true},
      {"runs collapsed", "Hello \t\n there.", "Hello there.", true},
      {"unicode spaces count", "Hello\u00a0\u3000there.", "Hello there.", true},
      {"both empty", "", "", true},
      {"empty against white space", "", " \n\u2028", true},
      {"space added inside a word", "Hello", "Hel lo", false},
      {"case differs", "hello", "Hello", false},
      {"a word dropped", "Hello there.", "Hello.", false},
      {"prefix only", "Hello", "Hello there", false},
      {"zero width space is not white space", "a\u200bb", "a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_text(c.a, c.b), c.same);
    // The swapped call catches a comparison that stops at the end of its first text, which would
    // accept "Hello" against "Hello there" in one direction only.
    EXPECT_EQ(same_text(c.b, c.a), c.same);
  }
}

// The result has three states: unset when neither answer called a tool, otherwise same or
// different. A call on one side only is a difference, not a missing result.
TEST(ScoreCompare, ToolCallAgreement) {
  struct Case {
    const char* name;
    std::vector<ToolCall> served;
    std::vector<ToolCall> candidate;
    std::optional<ToolCallAgreement> expected;
  };
  const auto same = ToolCallAgreement::same;
  const auto different = ToolCallAgreement::different;
  // Calls are matched by position, so the same two calls in another order differ. Arguments that
  // parse are compared as JSON values, which makes key order, spacing and 1 against 1.0
  // irrelevant. Arguments that do not parse are compared byte by byte, so one trailing space in
  // "{oops " is enough to differ.
  const std::vector<Case> cases = {
      {"neither called a tool", {}, {}, std::nullopt},
      {"same call", {{"get", R"({"city":"Oslo"})"}}, {{"get", R"({"city":"Oslo"})"}}, same},
      {"members reordered and spaced",
       {{"get", R"({"city":"Oslo","days":3})"}},
       {{"get", R"( { "days" : 3, "city" : "Oslo" } )"}},
       same},
      {"numbers compared by value", {{"f", R"({"n":1})"}}, {{"f", R"({"n":1.0})"}}, same},
      {"argument value differs",
       {{"get", R"({"city":"Oslo"})"}},
       {{"get", R"({"city":"Bergen"})"}},
       different},
      {"name differs", {{"get", "{}"}}, {{"put", "{}"}}, different},
      {"order differs", {{"a", "{}"}, {"b", "{}"}}, {{"b", "{}"}, {"a", "{}"}}, different},
      {"one call missing", {{"a", "{}"}, {"b", "{}"}}, {{"a", "{}"}}, different},
      {"only the served answer called", {{"a", "{}"}}, {}, different},
      {"only the candidate called", {}, {{"a", "{}"}}, different},
      {"arguments not JSON, same bytes", {{"a", "{oops"}}, {{"a", "{oops"}}, same},
      {"arguments not JSON, different bytes", {{"a", "{oops"}}, {{"a", "{oops "}}, different},
      {"JSON against not JSON", {{"a", "{}"}}, {{"a", "{"}}, different},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer served;
    served.tool_calls = c.served;
    Answer candidate;
    candidate.tool_calls = c.candidate;
    // Compares optionals, so an expected nullopt matches only an unset result and not a value of
    // different.
    EXPECT_EQ(compare(served, candidate).tool_calls, c.expected);
  }
}

TEST(ScoreCompare, FinishLatencyAndLength) {
  struct Case {
    const char* name;
    std::optional<std::string> served_finish;
    std::optional<std::string> candidate_finish;
    milliseconds served_time;
    milliseconds candidate_time;
    std::optional<std::uint64_t> served_tokens;
    std::optional<std::uint64_t> candidate_tokens;
    bool finish_same;
    std::optional<double> latency_ratio;
    std::optional<double> length_ratio;
  };
  // Ratios are candidate over served: 250 ms over 100 ms gives 2.5, and 5 tokens over 20 give
  // 0.25. A served value of zero or a missing count leaves the ratio unset instead of dividing.
  // Two absent finish reasons count as the same, one absent as different.
  const std::vector<Case> cases = {
      {"all alike", "stop", "stop", milliseconds(200), milliseconds(200), 10, 10, true, 1.0, 1.0},
      {"slower and longer", "stop", "stop", milliseconds(100), milliseconds(250), 20, 40, true, 2.5,
       2.0},
      {"finish reasons differ", "stop", "length", milliseconds(100), milliseconds(50), 20, 5, false,
       0.5, 0.25},
      {"neither gave a finish reason", std::nullopt, std::nullopt, milliseconds(1), milliseconds(1),
       std::nullopt, std::nullopt, true, 1.0, std::nullopt},
      {"one gave no finish reason", "stop", std::nullopt, milliseconds(1), milliseconds(1), 1, 1,
       false, 1.0, 1.0},
      {"served duration zero", "stop", "stop", milliseconds(0), milliseconds(5), 1, 1, true,
       std::nullopt, 1.0},
      {"candidate tokens unreported", "stop", "stop", milliseconds(1), milliseconds(1), 10,
       std::nullopt, true, 1.0, std::nullopt},
      {"served tokens unreported", "stop", "stop", milliseconds(1), milliseconds(1), std::nullopt,
       10, true, 1.0, std::nullopt},
      {"served answer had no tokens", "stop", "stop", milliseconds(1), milliseconds(1), 0, 10, true,
       1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position: text, tool calls, finish reason, duration, completion tokens. A change
    // in the order of Answer's members has to be carried over here.
    Answer served{"same", {}, c.served_finish, c.served_time, c.served_tokens};
    Answer candidate{"same", {}, c.candidate_finish, c.candidate_time, c.candidate_tokens};
    const Comparison got = compare(served, candidate);
    EXPECT_EQ(got.finish_same, c.finish_same);
    // Exact equality works on these doubles because the quotients in the table, such as 2.5, 0.5
    // and 0.25, have exact binary forms. A ratio like 1/3 would need a tolerance.
    EXPECT_EQ(got.latency_ratio, c.latency_ratio);
    EXPECT_EQ(got.length_ratio, c.length_ratio);
  }
}

TEST(ScoreCompare, TextScoresTakeTheServedAnswerAsReference) {
  Answer served;
  served.text = "abc";
  Answer candidate;
  candidate.text = "ab";
  const Comparison c = compare(served, candidate);
  EXPECT_FALSE(c.exact);
  // chrF weighs recall above precision, so the direction shows in the number: this way round it is
  // about 63.6, with the two texts swapped it would be 87.5.
  EXPECT_NEAR(c.chrf, 700.0 / 11.0, 1e-9);  // the candidate "ab" against the reference "abc"
  // Tests that the optional is unset, as neither answer called a tool.
  EXPECT_FALSE(c.tool_calls);

  // The texts now differ only in outer white space, which same_text trims and chrF removes, so
  // both scores reach their top value.
  candidate.text = " abc\n";
  const Comparison same = compare(served, candidate);
  EXPECT_TRUE(same.exact);
  EXPECT_DOUBLE_EQ(same.chrf, 100.0);
}

}  // namespace
}  // namespace tarvo::score
