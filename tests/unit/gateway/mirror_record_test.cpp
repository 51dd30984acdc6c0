/*
 * Compares the JSON text that a mirror record writes with literals, byte for byte. Records are
 * built by aggregate initialisation, turned into text one at a time through json_of or as an array
 * through mirrors_json, and checked for member order, null members, escaping and the repair of
 * invalid UTF-8. A default-built record is checked on its own as well.
 */
#include "gateway/mirror_record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace tarvo::gateway {
namespace {

// append_json adds to the end of the string it is given, so starting from an empty one yields the
// text of this record alone.
std::string json_of(const MirrorRecord& r) {
  std::string out;
  r.append_json(out);
  return out;
}

TEST(MirrorRecordJson, MembersInDeclarationOrder) {
  struct Case {
    MirrorRecord record;
    const char* json;
  };
  // The last case sets duration_ms to the largest 64-bit value, which must come out with all its
  // digits; a detour through a double would round it.
  const Case cases[] = {
      {{"candidate", "gpt-x", 200, 412, {meter::Reported{12, 34}}, std::nullopt},
       R"({"backend":"candidate","model":"gpt-x","status":200,"duration_ms":412,)"
       R"("metered":{"kind":"reported","prompt_tokens":12,"completion_tokens":34},"error":null})"},
      // No answer at all: no status, nothing metered, the failure's text.
      {{"candidate",
        "m",
        std::nullopt,
        3,
        {meter::Unreported{0}},
        "upstream candidate unreachable: Connection refused"},
       R"({"backend":"candidate","model":"m","status":null,"duration_ms":3,)"
       R"("metered":{"kind":"unreported","deltas":0},)"
       R"("error":"upstream candidate unreachable: Connection refused"})"},
      // A broken body keeps its status and what was metered.
      {{"incumbent",
        "",
        500,
        std::numeric_limits<std::uint64_t>::max(),
        {meter::Unreported{7}},
        "cut \"short\""},
       R"({"backend":"incumbent","model":"","status":500,"duration_ms":18446744073709551615,)"
       R"("metered":{"kind":"unreported","deltas":7},"error":"cut \"short\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The texts are compared rather than parsed documents, since a parsed nlohmann::json object
    // sorts its keys and would hide a change of member order.
    EXPECT_EQ(json_of(c.record), c.json);
  }
}

TEST(MirrorRecordJson, DefaultIsTheNoAnswerForm) {
  MirrorRecord r;
  EXPECT_FALSE(r.status.has_value());
  EXPECT_EQ(r.metered, meter::Metered{meter::Unreported{0}});
  EXPECT_FALSE(r.error.has_value());
}

TEST(MirrorRecordJson, ArrayAndTextThatIsNotUtf8) {
  EXPECT_EQ(mirrors_json({}), "[]");
  MirrorRecord a{"candidate", "a", 200, 1, {meter::Unreported{1}}, std::nullopt};
  // The byte C3 opens a two-byte sequence, but the parenthesis after it is no continuation byte.
  // Only C3 is replaced by U+FFFD, and the parenthesis survives.
  MirrorRecord b{"candidate", "\xc3(", std::nullopt, 2, {meter::Unreported{0}}, "bad \xff"};
  const std::string listed = mirrors_json({a, b});
  EXPECT_EQ(listed, "[" + json_of(a) + "," + json_of(b) + "]");
  auto parsed = nlohmann::json::parse(listed);  // still valid JSON
  // Stops here on a wrong size, before the second element is indexed.
  ASSERT_EQ(parsed.size(), 2U);
  EXPECT_EQ(parsed[1]["model"], "\xEF\xBF\xBD(");
  EXPECT_EQ(parsed[1]["error"], "bad \xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvo::gateway
