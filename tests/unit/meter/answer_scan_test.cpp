/*
 * Holds scan_answer to two references: tables of verdicts written by hand, and the document that
 * nlohmann::json builds from the same text. The first tests settle which texts count as a JSON
 * object, the result being empty for the rest, and the next settles where in an object the usage
 * and the streamed text are looked for. The last test runs both readers over every prefix of a
 * list of answers, with document_facts drawing the same facts from the parsed document. The
 * helpers keep no state, so a failure concerns only the text in its trace.
 */
#include "meter/answer_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::meter {
namespace {

// The verdict is meant for scan_answer and the library alike. Valid JSON of another kind, such as
// an array, a number or null, is marked false.
struct Text {
  std::string text;
  bool object;  // valid JSON whose value is an object
};

// The JSON library's own verdict, for the texts where it follows the grammar.
bool library_reads_object(const std::string& text) {
  // The order matters: parse throws on invalid text, and the short circuit keeps such text from
  // reaching it.
  return nlohmann::json::accept(text) && nlohmann::json::parse(text).is_object();
}

TEST(AnswerScan, ValidatesLikeTheJsonGrammar) {
  // A valid value nested 100,000 levels deep, where a scan that used a stack frame for each level
  // could run out of stack. The last case drops its first bracket, leaving 99,999 openings against
  // 100,000 closings, which must be refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Some verdicts turn on range or encoding. Numbers must not overflow a double: 300 nines pass,
  // 400 nines and 1e999 do not, while 1e-400, too small for a double, passes. Half a surrogate
  // pair is refused, and raw bytes must be well-formed UTF-8, so C0 AF and ED A0 80 fail. One byte
  // order mark may open the text, but not two, nor one at the end. White space means space, tab,
  // CR and LF, so \v and \f fail.
  const std::vector<Text> texts = {
      {"{}", true},
      {" \t\r\n{ } \n", true},
      {"\xEF\xBB\xBF{}", true},
      {R"({"a":[1,2,{"b":null}],"c":{"d":[]},"e":true,"f":false})", true},
      {R"({ "a" : 1 , "b" : [ 1 , 2 ] })", true},
      {R"({"a":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"})", true},
      {"{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"}", true},
      {R"({"a":"\u0000"})", true},
      {R"({"a":-0.0e-5,"b":1E+2,"c":1e-400,"d":0,"e":-12,"f":18446744073709551616})", true},
      {R"({"a":)" + std::string(300, '9') + "}", true},
      {R"({"a":)" + deep + "}", true},
      {R"({"a":1,"a":2})", true},
      {"[]", false},
      {"1", false},
      {R"("usage")", false},
      {"null", false},
      {"", false},
      {" ", false},
      {"{", false},
      {"}", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({,})", false},
      {R"({"a"::1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":1])", false},
      {R"({"a":[1})", false},
      {R"({a:1})", false},
      {R"({'a':1})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e})", false},
      {R"({"a":1e+})", false},
      {R"({"a":-})", false},
      {R"({"a":--1})", false},
      {R"({"a":tru})", false},
      {R"({"a":True})", false},
      {R"({"a":nul})", false},
      {R"({"a":NaN})", false},
      {R"({"a":Infinity})", false},
      {R"({"a":1e999})", false},
      {R"({"a":-1e999})", false},
      {R"({"a":)" + std::string(400, '9') + "}", false},
      {R"({"a":-)" + std::string(400, '9') + "}", false},
      {"{\"a\":\"x\ty\"}", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":"\u12G4"})", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\udc00"})", false},
      {R"({"a":"\ud800\u0041"})", false},
      {R"({"a":"\ud800\ud800"})", false},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"\xC3\"}", false},
      {"{\"\xC0\xAF\":1}", false},
      {R"({"a":"unterminated})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{})", false},
      {R"({/*c*/})", false},
      {"{\v}", false},
      {"{\f}", false},
      {"\xC2\xA0{}", false},
      {"\xEF\xBB{}", false},
      {"{}\xEF\xBB\xBF", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"{\"a\":" + deep.substr(1) + "}", false},
  };
  for (const auto& t : texts) {
    // The deep texts run to some 200,000 bytes, so the trace shows the first 80 only.
    SCOPED_TRACE(t.text.size() > 80 ? t.text.substr(0, 80) + "..." : t.text);
    EXPECT_EQ(scan_answer(t.text).has_value(), t.object);
    // The library is asked the same question, so a wrong verdict in the table shows up as such and
    // is not blamed on the scan.
    EXPECT_EQ(library_reads_object(t.text), t.object) << "the case table is wrong";
  }
}

TEST(AnswerScan, NulByteAfterTheValueIsNotJson) {
  // The JSON library stops reading at a NUL byte after the value; the grammar allows none.
  const std::string text("{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\0x", 53);
  // The length of 53 is 51 bytes of JSON, the NUL and the x. Without it the string would end at
  // the NUL and hold a valid answer.
  EXPECT_FALSE(scan_answer(text).has_value());
  // A NUL with nothing behind it is refused too: 2 bytes of object and 1 of NUL.
  EXPECT_FALSE(scan_answer(std::string("{}\0", 3)).has_value());
  EXPECT_FALSE(scan_answer(std::string("{\"a\":\"\0\"}", 8)).has_value());
}

// Only two places count: usage at the top level with both counts directly inside it, and a
// non-empty content string directly inside the delta of an element of the top-level choices. The
// same names one level deeper or shallower must be ignored.
TEST(AnswerScan, ReadsFactsAtTheirPlacesOnly) {
  struct Facts {
    std::string text;
    std::optional<Reported> usage;
    bool text_chunk;
  };
  const std::vector<Facts> cases = {
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})", Reported{1, 2},
       false},
      {R"({"choices":[{"delta":{"content":"x"}}]})", std::nullopt, true},
      {R"({"choices":[{"delta":{"content":"\u0000"}}]})", std::nullopt, true},
      {R"({"choices":[{"message":{"content":"x"}}]})", std::nullopt, false},
      {R"({"a":{"choices":[{"delta":{"content":"x"}}]}})", std::nullopt, false},
      {R"({"choices":[{"a":{"delta":{"content":"x"}}}]})", std::nullopt, false},
      {R"({"choices":[{"delta":{"a":{"content":"x"}}}]})", std::nullopt, false},
      {R"({"choices":[{"delta":{"content":"x"},"content":""}]})", std::nullopt, true},
      {R"({"usage":{"prompt_tokens":1,"x":{"completion_tokens":2}}})", std::nullopt, false},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens":[3]}})", std::nullopt,
       false},
      {R"({"us\u0061ge":{"\u0070rompt_tokens":1,"completion_tokens":2}})", Reported{1, 2}, false},
      {R"({"usage\u0000":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt, false},
      {R"({"\u00fcsage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt, false},
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":0,)"
       R"("completion_tokens":0}})",
       Reported{0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto facts = scan_answer(c.text);
    // Each text is a valid object, so a refusal is a failure in itself. ASSERT ends the test
    // there, because the next lines dereference facts.
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->usage, c.usage);
    EXPECT_EQ(facts->text_chunk, c.text_chunk);
  }
}


// The facts as a parsed document holds them: the reference the one-pass scan must agree with.
std::optional<AnswerFacts> document_facts(const std::string& text) {
  // The NUL check stands apart from the library's verdict because the library would accept a text
  // with a NUL after the value.
  if (!library_reads_object(text) || text.find('\0') != std::string::npos) return std::nullopt;
  // Of several members with one name, the parsed document keeps the last, and this is how the scan
  // is held to that rule.
  const nlohmann::json doc = nlohmann::json::parse(text);
  // What counts is how the library stored the number. 18446744073709551615 is stored unsigned and
  // passes; 18446744073709551616 overflows into a double and 1.0 is a double from the start, so
  // both give nothing, as does -1.
  const auto count = [](const nlohmann::json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The library stores -0 as a signed integer, so the unsigned check above misses it.
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;  // "-0"
    return std::nullopt;
  };
  AnswerFacts facts;
  if (auto u = doc.find("usage"); u != doc.end() && u->is_object()) {
    auto p = u->find("prompt_tokens");
    auto c = u->find("completion_tokens");
    // Usage is set from both counts or not at all; one valid count alone is dropped.
    if (p != u->end() && c != u->end() && count(*p) && count(*c)) {
      facts.usage = Reported{*count(*p), *count(*c)};
    }
  }
  if (auto choices = doc.find("choices"); choices != doc.end() && choices->is_array()) {
    // One choice with text is enough, and the flag is never cleared, so a later choice with empty
    // content does not undo it. Elements that are not objects are passed over without ending the
    // search.
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      auto delta = choice.find("delta");
      if (delta == choice.end() || !delta->is_object()) continue;
      auto content = delta->find("content");
      if (content != delta->end() && content->is_string() &&
          !content->get<std::string>().empty()) {
        facts.text_chunk = true;
      }
    }
  }
  return facts;
}

TEST(AnswerScan, AgreesWithTheParsedDocumentWholeCutAndSpacedOut) {
  const std::vector<std::string> answers = {
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello"},)"
      R"("logprobs":null,"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":1,"total_tokens":11}})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,)"
      R"("delta":{"content":"hello"}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-0}})",
      R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})",
      R"({"usage":{"prompt_tokens":1.0,"completion_tokens":1}})",
      R"({"usage":{"prompt_tokens":-1,"completion_tokens":1}})",
      R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})",
      R"({"usage":[],"usage":{"completion_tokens":2,"prompt_tokens":1}})",
      R"({"choices":[1,"x",[{"delta":{"content":"x"}}],{"delta":{"content":""}}]})",
      R"({"choices":[{"delta":{"content":"x"},"delta":{"content":""}}]})",
      R"({"choices":[{"delta":{"content":""},"delta":{"content":"\u00e9"}}]})",
      R"({"choices":[{"delta":{"content":"x","content":2}}]})",
      R"({"choices":{"delta":{"content":"x"}},"choices":[{"delta":{"content":"y"}}]})",
      R"({"ch\u006fices":[{"d\u0065lta":{"c\u006fntent":"\ud83d\ude00"}}]})",
      R"({"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}},"y":[[[{"z":"\"]}"}]]]})",
      R"({"e":1e308,"f":-2.5E-3,"g":"\t","usage":{"prompt_tokens":0,"completion_tokens":0}})",
      R"({"e":1e309})",
      R"({"a":tru})",
      R"({"a":[1,]})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":01})",
      "{\"a\":\f1}",
      "{\"a\"\v:1}",
      "{\"a\":1\x0b}",
      "{\"a\":[1 ,\n2\t]\r,\"b\" :{ } }",
  };
  for (const auto& answer : answers) {
    // The answer as written has to be among the forms. The others are printed from the parsed
    // document, in which escapes are decoded and repeated members reduced to the last, so they no
    // longer test either.
    std::vector<std::string> forms = {answer};
    // A text the library refuses has no document to print again, and parse would throw on it.
    if (library_reads_object(answer)) {
      forms.push_back(nlohmann::json::parse(answer).dump(2));  // white space between tokens
      // This form has white space at both ends as well. Its three trailing bytes mean that four
      // cuts, not just the last, hold a complete object.
      forms.push_back(" \r\n" + nlohmann::json::parse(answer).dump(1, '\t') + "\n\t ");
    }
    for (const auto& text : forms) {
      // Every cut of the text, as a frame split across reads would leave it, and the whole.
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // A cut of 0 gives the empty text and a cut of the full size gives the whole. Any cut
        // before the final closing brace must yield nothing, even if a complete usage has already
        // gone by.
        const std::string part = text.substr(0, cut);
        SCOPED_TRACE(part);
        const auto expected = document_facts(part);
        const auto facts = scan_answer(part);
        ASSERT_EQ(facts.has_value(), expected.has_value());
        // Both sides are empty here, as the line above has just required them to agree.
        if (!facts) continue;
        EXPECT_EQ(facts->usage, expected->usage);
        EXPECT_EQ(facts->text_chunk, expected->text_chunk);
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::meter
