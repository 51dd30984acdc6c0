#include "capture/extract.hpp"

#include <utility>

#include "capture/answer_reader.hpp"
#include "common/json_scan.hpp"

namespace tarvo::capture {

namespace {

using detail::AnswerReader;

// Reads `bytes` as an answer whose first choice holds its message in `message_member`.
// Bytes that are not JSON (a raw NUL byte included, anywhere) give nothing.
AnswerReader read_answer(std::string_view bytes, std::string_view message_member) {
  AnswerReader reader(message_member);
  if (!json::scan_object(bytes, reader)) return AnswerReader(message_member);
  return reader;
}

const std::string* data_of(const sse::Event& event) {
  const auto* data = std::get_if<sse::Data>(&event);
  return data == nullptr ? nullptr : &data->text;
}

}  // namespace

AnswerParts body_parts(std::string_view body) {
  AnswerReader r = read_answer(body, "message");
  return {r.content.value_or(std::string()), std::move(r.names)};
}

// The parts of a stream event from a reader that followed its scan.
DeltaParts delta_of(AnswerReader& r) {
  DeltaParts out;
  if (r.content && !r.content->empty()) out.text = std::move(r.content);
  if (!r.names.empty()) out.tool_call = std::move(r.names.front());
  return out;
}

DeltaParts delta_parts(const sse::Event& event) {
  const std::string* data = data_of(event);
  if (data == nullptr) return {};
  AnswerReader r = read_answer(*data, "delta");
  return delta_of(r);
}

DeltaListener::DeltaListener() : reader_("delta") {}

void DeltaListener::value(json::Kind kind, const json::Scalar& scalar) {
  reader_.value(kind, scalar);
}
void DeltaListener::key(std::string_view key) {
  reader_.key(key);
}
void DeltaListener::close() {
  reader_.close();
}

DeltaParts DeltaListener::parts(bool scanned) {
  if (!scanned) return {};
  return delta_of(reader_);
}

}  // namespace tarvo::capture
