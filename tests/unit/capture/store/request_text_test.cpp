// Request text read from the body's bytes against the same read from the parsed document:
// the texts, the format and the report must be the very ones the record would hold.

#include "capture/store/request_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "capture/redact/redact_json.hpp"
#include "capture/store/capture_store.hpp"
#include "common/json_text.hpp"
#include "common/limits.hpp"
#include "store_fixture.hpp"

namespace tarvo::capture {
namespace {

// What the document's way gives: request_fields, redact_json and the record's writer.
RequestText through_document(std::string_view body) {
  // Parses the whole body first, which makes this the plain reference to compare with.
  // request_fields picks the members, redact_json redacts each value, and append_json_value writes
  // it as text.
  RequestFields fields = request_fields(nlohmann::json::parse(body));
  RequestText out;
  // append_json_value adds to what is there, so both texts start empty.
  out.messages.clear();
  out.tools.clear();
  auto messages = redact_json(std::move(fields.messages));
  auto tools = redact_json(std::move(fields.tools));
  EXPECT_TRUE(messages.ok() && tools.ok());
  EXPECT_TRUE(append_json_value(out.messages, messages->value));
  EXPECT_TRUE(append_json_value(out.tools, tools->value));
  out.response_format = fields.response_format;
  // The report is the sum over messages and tools; response_format adds nothing to it.
  out.report = messages->report;
  out.report += tools->report;
  return out;
}

TEST(RequestText, MatchesTheParsedDocument) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The cases aim at places where a reader of raw bytes could part from the parser.
  // 18446744073709551616 and -9223372036854775809 lie one step outside the 64-bit ranges, so the
  // parser stores them as floating point and their digits are not kept. A repeated root member
  // replaces the earlier one, so the address in the first messages must not reach the report.
  // Object keys are sorted by their decoded bytes: "\n" is 0x0A and goes before "A", though its
  // escaped form starts with a backslash and would go after it.
  const std::vector<Case> cases = {
      {"chat request", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"no messages or tools", R"({"model":"m"})"},
      {"members out of order, nested",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object",)"
       R"("properties":{"z":{"type":"string"},"a":{"type":"integer","minimum":0}}}}}],)"
       R"("messages":[{"role":"system","content":"be brief"},{"role":"user","name":"x","content":"q"}]})"},
      {"redacted texts",
       R"({"messages":[{"role":"user","content":"mail jane.doe@example.com or call +1 415 555 0100, )"
       R"(card 4111 1111 1111 1111, key sk-abcdefghijklmnop1234"}],)"
       R"("tools":[{"description":"ip 10.0.0.1"}]})"},
      {"escapes and unicode",
       R"({"messages":[{"content":"line\nnext \"q\" \u00e9\ud83d\ude00 \/ \u0001 é","r\u00f6le":"u"}]})"},
      {"numbers", R"({"messages":[1,-1,0,-0,1.5,1e2,-2.50E-3,18446744073709551615,18446744073709551616,)"
                  R"(-9223372036854775808,-9223372036854775809,123456789012345678901234567890]})"},
      {"literals and empty containers",
       R"({"messages":[true,false,null,{},[],[[]],{"a":{}}],"tools":{}})"},
      {"scalar members", R"({"messages":"a@example.com","tools":3})"},
      {"repeated root members: the last counts",
       R"({"messages":["a@example.com"],"tools":[1],"messages":["plain"],"tools":null})"},
      {"format as a string", R"({"response_format":"json","messages":[]})"},
      {"format's type", R"({"response_format":{"schema":{"type":"x"},"type":"json_object"}})"},
      {"format's type not a string", R"({"response_format":{"type":{"a":1}}})"},
      {"format without type", R"({"response_format":{"kind":"json"}})"},
      {"format repeated", R"({"response_format":"a","response_format":{"type":"b","type":"c"}})"},
      {"format a number", R"({"response_format":1})"},
      {"keys that sort differently escaped",
       R"({"messages":[{"b":1,"\n":2,"a":3,"\u00e9":4,"A":5}]})"},
      {"white space and a byte order mark",
       "\xEF\xBB\xBF {\n \"messages\" : [ { \"role\" : \"user\" , \"content\" : \"x\" } ] \n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // request_text must take these bodies itself; an empty result would only mean that the work is
    // left to the parsed document.
    auto fast = request_text(c.body);
    ASSERT_TRUE(fast.has_value());
    const RequestText want = through_document(c.body);
    EXPECT_EQ(fast->messages, want.messages);
    EXPECT_EQ(fast->tools, want.tools);
    EXPECT_EQ(fast->response_format, want.response_format);
    // Comparing reports as well catches a redaction that gives the right text but the wrong
    // report.
    EXPECT_EQ(fast->report, want.report);
  }
}

// In these cases the reading from bytes gives no result instead of a wrong or partial one. With a
// repeated key the parser keeps the last value, and by then a single pass has already met the
// first; the long text is one character above redact_scan_limit; broken JSON gives an empty result
// and no exception.
TEST(RequestText, LeavesToTheDocumentWhatOnePassCannotShow) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"repeated key inside messages", R"({"messages":[{"content":"a@b.example","content":"x"}]})"},
      {"repeated key inside tools", R"({"tools":[{"a":1,"b":2,"a":3}]})"},
      {"a text above the scan limit",
       R"({"messages":[")" + std::string(limits::redact_scan_limit + 1, 'a') + R"("]})"},
      {"not an object", R"(["messages"])"},
      {"not JSON", R"({"messages":[)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(request_text(c.body).has_value());
  }
}

// A capture whose request side comes as bytes seals to the record of the same capture with the
// parsed fields, whichever way the bytes are read.
TEST(RequestText, SealsTheRecordOfTheParsedFields) {
  testing::ScratchDir dir;
  Key key{};
  CaptureStore store(dir / "c.log", key);
  // The first body can be read straight from its bytes and has tool keys out of order; the second
  // repeats role inside a message, so its fields have to come from a parse.
  const std::vector<std::string> bodies = {
      R"({"messages":[{"role":"user","content":"write to a@example.com"}],"tools":[{"b":1,"a":2}],)"
      R"("response_format":{"type":"json_object"}})",
      R"({"messages":[{"role":"user","content":"x","role":"assistant"}]})",  // the document's way
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Both captures share the id and the response, so only the way the request side arrives can
    // make the records differ.
    Capture base;
    base.request_id = "r";
    base.response = "call 415 555 0100";
    Capture from_bytes = base;
    from_bytes.request_body = body;
    Capture parsed = base;
    RequestFields fields = request_fields(nlohmann::json::parse(body));
    parsed.messages = fields.messages;
    parsed.tools = fields.tools;
    parsed.response_format = fields.response_format;

    auto a = store.seal(std::move(from_bytes));
    auto b = store.seal(std::move(parsed));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->report, b->report);
    // Each seal picks a fresh nonce, so the two frames differ even for equal records. The nonce is
    // therefore cut out of each frame and the opened records are compared.
    Nonce nonce_a;
    Nonce nonce_b;
    std::copy_n(a->frame.begin() + frame_length_size, frame_nonce_size, nonce_a.begin());
    std::copy_n(b->frame.begin() + frame_length_size, frame_nonce_size, nonce_b.begin());
    EXPECT_EQ(open_sealed(key, nonce_a, std::string_view(a->frame).substr(frame_header_size)),
              open_sealed(key, nonce_b, std::string_view(b->frame).substr(frame_header_size)));
  }
}

}  // namespace
}  // namespace tarvo::capture
