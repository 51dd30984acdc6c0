// Answer extraction from arbitrary texts, checked against the same rules applied to the text
// parsed whole by the JSON library: the text and tool-call names of a whole answer and of a
// stream event must agree, and a text the library cannot read must give nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/support/answer_reference.hpp"
#include "capture/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::capture;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const AnswerParts body = body_parts(text);
  const AnswerParts want = reference::reference_parts(text, "message");
  if (body.text != want.text || body.tool_calls != want.tool_calls) std::abort();

  const DeltaParts delta = delta_parts(tarvo::sse::Data{text});
  const AnswerParts want_delta = reference::reference_parts(text, "delta");
  if (delta.text.value_or("") != want_delta.text) std::abort();
  if (delta.tool_call.has_value() != !want_delta.tool_calls.empty()) std::abort();
  if (delta.tool_call && *delta.tool_call != want_delta.tool_calls.front()) std::abort();
  return 0;
}
