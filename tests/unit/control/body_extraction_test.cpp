// The JSON body extraction of POST /control/phase: content type, well-formedness, fit.
#include <gtest/gtest.h>

#include <string>

#include "control/control.hpp"

namespace tarvo::control {
namespace {

// The type must be `application`, and the subtype must be `json` or a name followed by `+json`.
// Case, outer blanks and anything after the semicolon do not count: `Application/JSON` passes,
// `application/+json` fails because nothing stands before the suffix, and `application/json`
// inside a multipart boundary parameter is no match.
TEST(JsonContentType, ApplicationJsonWithParametersOrAJsonSuffix) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {" application/json ", true},
      {"application/merge-patch+json", true},
      {"application/vnd.api+json; ext=x", true},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/", false},
      {"application", false},
      {"application/json/x", false},
      {"application/x json", false},
      {"text/json", false},
      {"text/plain", false},
      {"json", false},
      {"", false},
      {"multipart/form-data; boundary=application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

// Each stage has its own status: 415 for the content type, 400 for text that is not JSON, 422 for
// JSON that does not fit. A later stage must not answer for an earlier one, so a fitting body sent
// as `text/plain` still gives 415.
TEST(PhaseChangeExtraction, RefusalsInOrderWithTheirPlainTexts) {
  struct Case {
    const char* name;
    // `nullopt` stands for a request without the header, which is refused just like a wrong type.
    std::optional<std::string_view> content_type;
    // Two rows carry a NUL byte, which a plain C string would end at, so the body is a
    // `std::string` and those pieces are built with an explicit length.
    std::string body;
    unsigned status;
    std::string text;
  };
  // Rows that expect only this prefix leave the rest of the parser's wording open; the nesting row
  // also fixes the detail, with 200 brackets against a limit of 128.
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  const std::string media = "Expected request with `Content-Type: application/json`";
  const Case cases[] = {
      // The content type is judged before the body is even looked at.
      {"no content type", std::nullopt, "not json", 415, media},
      {"text content type", "text/plain", R"({"phase":{"phase":"off"},"reason":"r"})", 415, media},
      {"empty body", "application/json", "", 400, parse},
      {"not JSON", "application/json", "{phase:off}", 400, parse},
      // A whole, fitting document followed by a NUL is still not JSON text.
      {"NUL after the document", "application/json",
       std::string(R"({"phase":{"phase":"off"},"reason":"r"})") + std::string("\0x", 2), 400,
       parse},
      {"NUL right after the document", "application/json",
       std::string(R"({"phase":{"phase":"off"},"reason":"r"})") + std::string(1, '\0'), 400, parse},
      {"nested too deep", "application/json", std::string(200, '[') + std::string(200, ']'), 400,
       parse + "nesting deeper than 128 levels"},
      {"missing reason", "application/json", R"({"phase":{"phase":"off"}})", 422,
       fit + R"(missing key "reason")"},
      {"percent out of range", "application/json",
       R"({"phase":{"phase":"canary","percent":256},"reason":"r"})", 422,
       fit + R"(at "phase": key "percent" must be an integer 0-255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_phase_change(c.content_type, c.body);
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().status, c.status);
    // `rfind` from position 0 can match only at index 0, so this is a prefix test.
    EXPECT_EQ(extracted.error().text.rfind(c.text, 0), 0u) << extracted.error().text;
  }
  // One accepted body follows the refusals, so that an extractor refusing everything would not
  // pass.
  auto ok = extract_phase_change("application/json",
                                 R"({"phase":{"phase":"cut"},"reason":"r","confirmed":true})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->phase, router::Phase::cut());
  EXPECT_TRUE(ok->confirmed);
}

}  // namespace
}  // namespace tarvo::control
