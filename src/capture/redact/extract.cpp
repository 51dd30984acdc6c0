#include "capture/redact/extract.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace tarvo::capture {

namespace {

// Where a JSON value sits relative to the path that the answer extractions follow:
// root -> "choices" -> [0] -> "message"/"delta" -> "content"
//                                               -> "tool_calls" -> [i] -> "function" -> "name"
enum class Node : std::uint8_t {
  off,
  root,
  choices,
  choice,
  message,
  content,
  tool_calls,
  call,
  function,
  name,
};

// A SAX reader of an answer (or stream event) that keeps only the first choice's content and
// tool-call names. Reading a value of a member again (a repeated key) first forgets what the
// earlier value gave, so the last occurrence wins as in a parsed document.
class AnswerReader {
 public:
  using json = nlohmann::json;

  explicit AnswerReader(std::string_view message_member) : message_member_(message_member) {}

  // After a successful parse: the content when it is a string, and the kept names.
  std::optional<std::string> content;
  std::vector<std::string> names;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    Node node = begin_value();
    if (node == Node::content) content = std::move(value);
    if (node == Node::name) call_name_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    top.pending = member_of(top.node, k);
    return true;
  }
  bool end_object() {
    Node node = stack_.back().node;
    stack_.pop_back();
    if (node == Node::call && call_name_ && !call_name_->empty()) {
      names.push_back(std::move(*call_name_));
    }
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    Node node;
    bool object;
    std::size_t index = 0;     // arrays: the next element's index
    Node pending = Node::off;  // objects: the node of the member whose key came last
  };

  bool scalar() {
    begin_value();
    return true;
  }

  bool open(bool object) {
    Node node = begin_value();
    bool fits = object ? (node == Node::root || node == Node::choice || node == Node::message ||
                          node == Node::call || node == Node::function)
                       : (node == Node::choices || node == Node::tool_calls);
    stack_.push_back({fits ? node : Node::off, object});
    return true;
  }

  // The node of the value that starts now, after forgetting what an earlier value in the same
  // place gave.
  Node begin_value() {
    Node node = Node::root;
    if (!stack_.empty()) {
      Frame& top = stack_.back();
      node = top.object ? top.pending : element_of(top.node, top.index++);
    }
    switch (node) {
      case Node::choices:
      case Node::choice:
      case Node::message:
        content.reset();
        names.clear();
        break;
      case Node::content:
        content.reset();
        break;
      case Node::tool_calls:
        names.clear();
        break;
      case Node::call:
      case Node::function:
      case Node::name:
        call_name_.reset();
        break;
      default:
        break;
    }
    return node;
  }

  Node member_of(Node parent, std::string_view k) const {
    switch (parent) {
      case Node::root:
        return k == "choices" ? Node::choices : Node::off;
      case Node::choice:
        return k == message_member_ ? Node::message : Node::off;
      case Node::message:
        return k == "content" ? Node::content : k == "tool_calls" ? Node::tool_calls : Node::off;
      case Node::call:
        return k == "function" ? Node::function : Node::off;
      case Node::function:
        return k == "name" ? Node::name : Node::off;
      default:
        return Node::off;
    }
  }

  static Node element_of(Node parent, std::size_t index) {
    if (parent == Node::choices) return index == 0 ? Node::choice : Node::off;
    if (parent == Node::tool_calls) return Node::call;
    return Node::off;
  }

  std::string_view message_member_;
  std::vector<Frame> stack_;
  std::optional<std::string> call_name_;  // the name of the tool call being read
};

// Reads `bytes` as an answer whose first choice holds its message in `message_member`.
// Unparseable bytes give nothing.
AnswerReader read_answer(std::string_view bytes, std::string_view message_member) {
  AnswerReader reader(message_member);
  // The JSON library takes a NUL byte for the end of its input and so would read "{...}\0junk"
  // as a document; JSON text holds no raw NUL anywhere.
  if (bytes.find('\0') != std::string_view::npos) return reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return AnswerReader(message_member);
  return reader;
}

const std::string* data_of(const sse::Event& event) {
  const auto* data = std::get_if<sse::Data>(&event);
  return data == nullptr ? nullptr : &data->text;
}

// `Json` is `const nlohmann::json&` to copy members, or `nlohmann::json` to move them out.
template <class Json>
RequestFields fields_of(Json&& body) {
  auto take = [](auto& member) -> nlohmann::json {
    if constexpr (std::is_reference_v<Json>) {
      return member;
    } else {
      return std::move(member);
    }
  };
  RequestFields out;
  if (!body.is_object()) return out;
  if (auto it = body.find("response_format"); it != body.end()) {
    const nlohmann::json* format = &*it;
    if (auto type = format->find("type"); format->is_object() && type != format->end()) {
      format = &*type;
    }
    if (format->is_string()) out.response_format = format->template get<std::string>();
  }
  if (auto it = body.find("messages"); it != body.end()) out.messages = take(*it);
  if (auto it = body.find("tools"); it != body.end()) out.tools = take(*it);
  return out;
}

}  // namespace

RequestFields request_fields(const nlohmann::json& body) {
  return fields_of(body);
}
RequestFields request_fields(nlohmann::json&& body) {
  return fields_of(std::move(body));
}

std::string body_text(std::string_view body) {
  return std::move(body_parts(body).text);
}

std::vector<std::string> body_tool_calls(std::string_view body) {
  return std::move(body_parts(body).tool_calls);
}

AnswerParts body_parts(std::string_view body) {
  AnswerReader r = read_answer(body, "message");
  return {r.content.value_or(std::string()), std::move(r.names)};
}

std::optional<std::string> delta_text(const sse::Event& event) {
  return std::move(delta_parts(event).text);
}

std::optional<std::string> delta_tool_call(const sse::Event& event) {
  return std::move(delta_parts(event).tool_call);
}

DeltaParts delta_parts(const sse::Event& event) {
  const std::string* data = data_of(event);
  if (data == nullptr) return {};
  AnswerReader r = read_answer(*data, "delta");
  DeltaParts out;
  if (r.content && !r.content->empty()) out.text = std::move(r.content);
  if (!r.names.empty()) out.tool_call = std::move(r.names.front());
  return out;
}

}  // namespace tarvo::capture
