#include "score/answer_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_scan.hpp"
#include "common/limits.hpp"

namespace tarvo::score {
namespace {

using json::Kind;

// What the value about to be read is to the reader (set by its key, or by its place in an array).
enum class Slot : std::uint8_t {
  none,
  usage,
  completion_tokens,
  choices,
  first_choice,
  finish_reason,
  message,
  content,
  tool_calls,
  call,
  index,
  function,
  name,
  arguments,
};
// What an open container is to the reader.
enum class Role : std::uint8_t { other, root, usage, choices, choice, message, calls, call, function };

// One tool call as one document gives it.
struct CallFacts {
  std::optional<std::int64_t> index;  // an integer "index"
  bool function = false;              // "function" is an object
  std::optional<std::string> name;    // its "name", a string
  std::optional<std::string> arguments;  // its "arguments" as text (absent: no member)
};

// What one document says, applied only once the whole text proved to be JSON. A member replaces
// what an earlier member with the same key found, so the last one counts, as in a parsed
// document.
struct DocumentFacts {
  std::optional<std::uint64_t> completion_tokens;
  bool choice = false;  // "choices" is an array whose first element is an object
  std::optional<std::string> finish_reason;
  bool message = false;  // the first choice's "message" (or "delta") is an object
  std::optional<std::string> content;
  bool calls = false;  // the message's "tool_calls" is an array
  std::vector<CallFacts> call_list;
};

std::string decoded(const json::Scalar& s) {
  return s.escaped ? json::decode_string(s.body) : std::string(s.body);
}

// Follows the scan of one document and keeps the facts the reader wants.
class Facts {
 public:
  Facts(std::string_view text, bool streamed) : text_(text), streamed_(streamed) {}

  void attach(const json::ObjectScanner<Facts>* scanner) { scanner_ = scanner; }

  void value(Kind kind, const json::Scalar& scalar) {
    const bool container = kind == Kind::object || kind == Kind::array;
    if (depth_ == 0) {
      open(Role::root);
      return;
    }
    // Only the first element of "choices" is read.
    if (role() == Role::choices) ++choices_seen_;
    Role opened = Role::other;
    switch (slot_) {
      case Slot::usage:
        found_.completion_tokens.reset();
        if (kind == Kind::object) opened = Role::usage;
        break;
      case Slot::completion_tokens:
        found_.completion_tokens.reset();
        // "-0" is a signed integer to a parsed document, not a count.
        if (kind == Kind::count && !(scalar.count == 0 && before_scalar(2) == '-')) {
          found_.completion_tokens = scalar.count;
        }
        break;
      case Slot::choices:
        reset_choice();
        if (kind == Kind::array) opened = Role::choices;
        break;
      case Slot::first_choice:
        if (kind == Kind::object) {
          found_.choice = true;
          opened = Role::choice;
        }
        break;
      case Slot::finish_reason:
        found_.finish_reason.reset();
        if (kind == Kind::string) found_.finish_reason = decoded(scalar);
        break;
      case Slot::message:
        reset_message();
        if (kind == Kind::object) {
          found_.message = true;
          opened = Role::message;
        }
        break;
      case Slot::content:
        found_.content.reset();
        if (kind == Kind::string) found_.content = decoded(scalar);
        break;
      case Slot::tool_calls:
        found_.calls = false;
        found_.call_list.clear();
        if (kind == Kind::array) {
          found_.calls = true;
          opened = Role::calls;
        }
        break;
      case Slot::call:
        // Every element is a call, whatever its type; only an object has members to read.
        found_.call_list.emplace_back();
        if (kind == Kind::object) opened = Role::call;
        break;
      case Slot::index:
        call().index = integer(kind, scalar);
        break;
      case Slot::function:
        call().function = kind == Kind::object;
        call().name.reset();
        call().arguments.reset();
        if (kind == Kind::object) opened = Role::function;
        break;
      case Slot::name:
        call().name.reset();
        if (kind == Kind::string) call().name = decoded(scalar);
        break;
      case Slot::arguments:
        call().arguments = arguments_text(kind, scalar);
        if (container) {
          // Kept as the text of the value, once it is read whole.
          arguments_start_ = scanner_->position() - 1;
          arguments_depth_ = depth_ + 1;
        }
        break;
      case Slot::none:
        break;
    }
    if (container) {
      open(opened);
    } else {
      slot_ = next_slot();
    }
  }

  void key(std::string_view k) {
    slot_ = Slot::none;
    switch (role()) {
      case Role::root:
        if (k == "usage") slot_ = Slot::usage;
        if (k == "choices") slot_ = Slot::choices;
        break;
      case Role::usage:
        if (k == "completion_tokens") slot_ = Slot::completion_tokens;
        break;
      case Role::choice:
        if (k == "finish_reason") slot_ = Slot::finish_reason;
        if (k == (streamed_ ? "delta" : "message")) slot_ = Slot::message;
        break;
      case Role::message:
        if (k == "content") slot_ = Slot::content;
        if (k == "tool_calls") slot_ = Slot::tool_calls;
        break;
      case Role::call:
        if (k == "index") slot_ = Slot::index;
        if (k == "function") slot_ = Slot::function;
        break;
      case Role::function:
        if (k == "name") slot_ = Slot::name;
        if (k == "arguments") slot_ = Slot::arguments;
        break;
      default:
        break;
    }
  }

  void close() {
    if (depth_ == arguments_depth_) {
      const char* end = scanner_->position();
      call().arguments = dumped(std::string_view(
          arguments_start_, static_cast<std::size_t>(end - arguments_start_)));
      arguments_depth_ = 0;
    }
    --depth_;
    slot_ = next_slot();
  }

  // True when the document nests deeper than the reader's JSON limit (it is then not read).
  [[nodiscard]] bool too_deep() const { return deepest_ > limits::max_json_depth; }
  [[nodiscard]] DocumentFacts& found() { return found_; }

 private:
  // The deepest container that can matter: root → choices → choice → message → calls → call →
  // function.
  static constexpr std::size_t tracked_depth = 7;

  [[nodiscard]] Role role() const {
    return depth_ <= tracked_depth ? roles_[depth_] : Role::other;
  }
  [[nodiscard]] Slot next_slot() const {
    if (role() == Role::calls) return Slot::call;
    if (role() == Role::choices && choices_seen_ == 0) return Slot::first_choice;
    return Slot::none;
  }
  void open(Role r) {
    ++depth_;
    deepest_ = std::max(deepest_, depth_);
    if (depth_ <= tracked_depth) roles_[depth_] = r;
    if (r == Role::choices) choices_seen_ = 0;
    slot_ = next_slot();
  }
  void reset_message() {
    found_.message = false;
    found_.content.reset();
    found_.calls = false;
    found_.call_list.clear();
  }
  void reset_choice() {
    found_.choice = false;
    found_.finish_reason.reset();
    reset_message();
  }

  CallFacts& call() { return found_.call_list.back(); }

  // The byte `back` places before the end of the scalar just read, or 0.
  [[nodiscard]] char before_scalar(std::size_t back) const {
    const char* p = scanner_->position();
    return static_cast<std::size_t>(p - text_.data()) >= back ? *(p - back) : '\0';
  }

  // An integer as a parsed document has one (any integer within 64 bits, signed or not).
  [[nodiscard]] std::optional<std::int64_t> integer(Kind kind, const json::Scalar& scalar) const {
    if (kind == Kind::count) return static_cast<std::int64_t>(scalar.count);
    // Any other number carries its literal; null carries none.
    const std::string_view literal = scalar.body;
    if (kind != Kind::other || literal.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
    return v;
  }

  // A scalar "arguments" member as text: a string as it stands, null as nothing, any other
  // value as its JSON text. A container's text is taken when it closes.
  [[nodiscard]] std::optional<std::string> arguments_text(Kind kind,
                                                          const json::Scalar& scalar) const {
    switch (kind) {
      case Kind::string:
        return decoded(scalar);
      case Kind::boolean:
        return std::string(scalar.truth ? "true" : "false");
      case Kind::count:
        return std::to_string(scalar.count);
      case Kind::other:
        if (scalar.body.empty()) return std::string();  // null
        return dumped(scalar.body);
      default:
        return std::string();  // a container: replaced when it closes
    }
  }

  // Valid JSON text as the JSON library writes it compactly (members sorted, numbers normalised).
  static std::string dumped(std::string_view text) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::string_view text_;
  bool streamed_;
  const json::ObjectScanner<Facts>* scanner_ = nullptr;
  DocumentFacts found_;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  std::array<Role, tracked_depth + 1> roles_{};
  Slot slot_ = Slot::none;
  std::size_t choices_seen_ = 0;
  const char* arguments_start_ = nullptr;
  std::size_t arguments_depth_ = 0;  // the depth of an "arguments" container being read, or 0
};

}  // namespace

void AnswerReader::read_body(std::string_view body) {
  read_document(body, false);
}

void AnswerReader::read_event(std::string_view data) {
  read_document(data, true);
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

void AnswerReader::read_document(std::string_view text, bool streamed) {
  Facts facts(text, streamed);
  json::ObjectScanner<Facts> scanner(text, facts);
  facts.attach(&scanner);
  if (!scanner.run() || facts.too_deep()) return;
  DocumentFacts& doc = facts.found();

  if (doc.completion_tokens) answer_.completion_tokens = doc.completion_tokens;
  if (!doc.choice) return;
  if (doc.finish_reason) answer_.finish_reason = std::move(doc.finish_reason);
  if (!doc.message) return;
  if (doc.content) add_text(*doc.content);
  if (!doc.calls) return;
  for (std::size_t i = 0; i < doc.call_list.size(); ++i) {
    const CallFacts& call = doc.call_list[i];
    // A whole answer lists each call once; a stream names the call each piece belongs to.
    std::int64_t index = static_cast<std::int64_t>(i);
    if (streamed && call.index) index = *call.index;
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
    if (!call.function) continue;
    if (call.name && !call.name->empty() && target.name.empty() && fits(call.name->size())) {
      target.name = *call.name;
    }
    if (call.arguments && fits(call.arguments->size())) target.arguments += *call.arguments;
  }
}

}  // namespace tarvo::score
