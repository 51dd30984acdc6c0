#include "capture/redact/redact_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/limits.hpp"

namespace tarvo::capture {
namespace {

using json = nlohmann::json;
using Counts = std::map<Kind, std::uint64_t>;

// Both forms of redact_json, each on a fresh value from `make`.
template <class Make, class Check>
void for_both_forms(Make make, Check check) {
  {
    SCOPED_TRACE("copied");
    const json value = make();
    check(redact_json(value));
  }
  {
    SCOPED_TRACE("moved");
    check(redact_json(make()));
  }
}

TEST(RedactJson, RedactsEveryStringAndNothingElse) {
  struct Case {
    const char* name;
    json value;
    json expected;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {"keys are never redacted",
       {{"alice@example.com", "write to bob@example.com"}},
       {{"alice@example.com", "write to <EMAIL>"}},
       {{Kind::email, 1}}},
      {"every string on its own, at any depth",
       json::array({"10.0.0.1", {{"card", "4111 1111 1111 1111"}, {"n", {"123-45-6789", 5}}}}),
       json::array({"<IP>", {{"card", "<CARD>"}, {"n", {"<SSN>", 5}}}}),
       {{Kind::card_number, 1}, {Kind::ssn, 1}, {Kind::ip_address, 1}}},
      {"numbers, booleans and null unchanged",
       {{"b", {1, -2, 2.5, 18446744073709551615ULL, true, false, nullptr}}, {"a", "plain"}},
       {{"b", {1, -2, 2.5, 18446744073709551615ULL, true, false, nullptr}}, {"a", "plain"}},
       {}},
      {"a bare string", "call (555) 123-4567", "call <PHONE>", {{Kind::phone, 1}}},
      {"null", nullptr, nullptr, {}},
      {"empty containers",
       {{"a", json::array()}, {"b", json::object()}},
       {{"a", json::array()}, {"b", json::object()}},
       {}},
      {"counts add up across strings",
       json::array({"a@b.cc c@d.ee", {{"k", "e@f.gg"}}}),
       json::array({"<EMAIL> <EMAIL>", {{"k", "<EMAIL>"}}}),
       {{Kind::email, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_both_forms([&] { return c.value; },
                   [&](const Result<RedactedJson, Refused>& r) {
                     ASSERT_TRUE(r.ok());
                     EXPECT_EQ(r->value, c.expected);
                     EXPECT_EQ(r->report.counts, c.counts);
                   });
  }
}

TEST(RedactJson, MembersComeOutInKeyOrder) {
  json value = json::parse(R"({"zeta":"1.2.3.4","alpha":1,"Mid":[true],"beta":{"y":2,"x":1}})");
  auto r = redact_json(value);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value.dump(), R"({"Mid":[true],"alpha":1,"beta":{"x":1,"y":2},"zeta":"<IP>"})");
}

TEST(RedactJson, OneStringAboveTheScanLimitRefusesTheValue) {
  const std::string first(limits::redact_scan_limit + 1, 'a');
  const std::string second(limits::redact_scan_limit + 7, 'b');
  const std::string at_limit(limits::redact_scan_limit, 'c');
  const json value = json::array({"short a@b.cc", at_limit, {{"k", first}}, second});
  for_both_forms([&] { return value; },
                 [&](const Result<RedactedJson, Refused>& r) {
                   ASSERT_FALSE(r.ok());
                   EXPECT_EQ(r.error().length, first.size());  // the first in document order
                 });

  Report report;
  auto walked = walk(value, report);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(report.counts, (Counts{{Kind::email, 1}}));  // what came before the refusal

  // Each string counts on its own: many strings at the limit together are fine.
  auto fine = redact_json(json::array({at_limit, at_limit}));
  ASSERT_TRUE(fine.ok());
}

TEST(RedactJson, WalksAnyDepthWithoutRecursion) {
  constexpr std::size_t depth = 200000;
  std::string text(depth, '[');
  text += "\"a@b.cc\"";
  text.append(depth, ']');
  // Copying or comparing such a value would recurse: each form gets its own parse.
  for_both_forms([&] { return json::parse(text); },
                 [&](const Result<RedactedJson, Refused>& r) {
                   ASSERT_TRUE(r.ok());
                   EXPECT_EQ(r->report.counts, (Counts{{Kind::email, 1}}));
                   const json* v = &r->value;
                   std::size_t levels = 0;
                   while (v->is_array() && v->size() == 1) {
                     v = &(*v)[0];
                     ++levels;
                   }
                   EXPECT_EQ(levels, depth);
                   EXPECT_EQ(*v, "<EMAIL>");
                 });
}

}  // namespace
}  // namespace tarvo::capture
