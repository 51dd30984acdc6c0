#include "score/answer_reader.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "common/json_body.hpp"
#include "common/limits.hpp"

namespace tarvo::score {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void AnswerReader::read_body(std::string_view body) {
  auto doc = parse_json_body(body);
  if (doc) read_document(doc.value(), false);
}

void AnswerReader::read_event(std::string_view data) {
  auto doc = parse_json_body(data);
  if (doc) read_document(doc.value(), true);
}

bool AnswerReader::fits(std::size_t more) {
  if (too_long_ || more > limits::scored_answer_bytes - bytes_) {
    too_long_ = true;
    return false;
  }
  bytes_ += more;
  return true;
}

void AnswerReader::add_text(std::string_view piece) {
  if (fits(piece.size())) answer_.text += piece;
}

void AnswerReader::add_call(const json& call, std::size_t position, bool streamed) {
  // A whole answer lists each call once; a stream names the call each piece belongs to.
  std::int64_t index = static_cast<std::int64_t>(position);
  if (const json* i = member(call, "index"); streamed && i && i->is_number_integer()) {
    index = i->get<std::int64_t>();
  }
  auto found = std::find(call_index_.begin(), call_index_.end(), index);
  if (found == call_index_.end() || !streamed) {
    if (answer_.tool_calls.size() == limits::scored_tool_calls) {
      too_long_ = true;
      return;
    }
    answer_.tool_calls.emplace_back();
    call_index_.push_back(index);
    found = std::prev(call_index_.end());
  }
  ToolCall& target = answer_.tool_calls[static_cast<std::size_t>(found - call_index_.begin())];
  const json* function = member(call, "function");
  if (!function) return;
  if (const std::string* name = string_member(*function, "name");
      name && !name->empty() && target.name.empty() && fits(name->size())) {
    target.name = *name;
  }
  const json* arguments = member(*function, "arguments");
  if (!arguments) return;
  const std::string text =
      arguments->is_string()
          ? arguments->get<std::string>()
          : (arguments->is_null()
                 ? std::string()
                 : arguments->dump(-1, ' ', false, json::error_handler_t::replace));
  if (fits(text.size())) target.arguments += text;
}

void AnswerReader::read_document(const json& doc, bool streamed) {
  if (const json* usage = member(doc, "usage")) {
    if (const json* tokens = member(*usage, "completion_tokens");
        tokens && tokens->is_number_unsigned()) {
      answer_.completion_tokens = tokens->get<std::uint64_t>();
    }
  }
  const json* choices = member(doc, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  const json& choice = (*choices)[0];
  if (const std::string* finish = string_member(choice, "finish_reason")) {
    answer_.finish_reason = *finish;
  }
  const json* message = member(choice, streamed ? "delta" : "message");
  if (!message) return;
  if (const std::string* content = string_member(*message, "content")) add_text(*content);
  const json* calls = member(*message, "tool_calls");
  if (!calls || !calls->is_array()) return;
  for (std::size_t i = 0; i < calls->size(); ++i) add_call((*calls)[i], i, streamed);
}

}  // namespace tarvo::score
