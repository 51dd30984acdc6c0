/*
 * Picks the fields of a capture record out of a running JSON scan. The scanner reports keys,
 * values and closings to RecordHandler, which tracks the nesting depth and the current top-level
 * member and decides from the two what a call means. Raw values are cut out of the input by the
 * scanner's position, so the handler needs a pointer back to the scanner before the scan starts.
 * read_record then accepts the record only if the required members turned up with fitting types,
 * and settles the flags that depend on element counts.
 */
#include "capture/dataset/record_view.hpp"

#include <cstdint>

#include "common/json_scan.hpp"

namespace tarvo::capture {
namespace {

using json::Kind;
using json::Scalar;

// A value here is also the position of that member's bit in RecordHandler::seen and in
// all_members.
enum class Member : std::uint8_t {
  other,
  model,
  backend,
  messages,
  response,
  tools,
  tool_calls,
  redacted,
};

Member member_of(std::string_view key) {
  if (key == "model") return Member::model;
  if (key == "backend") return Member::backend;
  if (key == "messages") return Member::messages;
  if (key == "response") return Member::response;
  if (key == "tools") return Member::tools;
  if (key == "tool_calls") return Member::tool_calls;
  if (key == "redacted") return Member::redacted;
  return Member::other;
}

// Depth counts the containers open around the call: the record itself is depth 1, so a
// member's value arrives at depth 1 and the elements of a member's array at depth 2.
class RecordHandler {
 public:
  const json::ObjectScanner<RecordHandler>* scanner = nullptr;
  RecordView view;
  unsigned seen = 0;         // bit per Member found with the right type
  std::size_t messages = 0;  // elements of "messages"
  bool tool_calls_strings = true;

  // member_ changes only at depth 1, so whatever is nested below belongs to the last top-level
  // key. A "role" inside a message's content parts lies deeper than 3 and is not taken for the
  // message's own.
  void key(std::string_view key) {
    if (depth_ == 1) {
      member_ = member_of(key);
    } else if (depth_ == 3 && member_ == Member::messages) {
      role_next_ = key == "role";
    } else if (depth_ == 2 && member_ == Member::redacted) {
      counts_next_ = key == "counts";
    }
  }

  // Judges a value at the depth of its parent and goes one deeper only at the end. In
  // {"messages":[{"role":"user"}]} the array arrives at depth 1, the object at depth 2 and the
  // string "user" at depth 3.
  void value(Kind kind, const Scalar& s) {
    const bool opens = kind == Kind::object || kind == Kind::array;
    if (depth_ == 1) {
      member_value(kind, s);
    } else if (member_ == Member::messages) {
      message_value(kind);
    } else if (member_ == Member::tools && depth_ == 2) {
      ++tools_;
    } else if (member_ == Member::tool_calls && depth_ == 2) {
      ++view.tool_calls;
      tool_calls_strings = tool_calls_strings && kind == Kind::string;
    } else if (member_ == Member::redacted) {
      // For {"redacted":{"counts":{"x":2}}} the inner object arrives at depth 2 and sets
      // counts_open_, then the 2 at depth 3 sets the flag. Counts of zero leave it unset.
      if (depth_ == 2 && counts_next_ && kind == Kind::object) counts_open_ = true;
      if (depth_ == 3 && counts_open_ && kind == Kind::count && s.count > 0) view.redacted = true;
      if (depth_ == 2) counts_next_ = false;
    }
    if (opens) ++depth_;
  }

  void close() {
    // Lowered first, so the tests below see the parent's depth: 2 when a message has closed, 1
    // when a member's whole value has.
    --depth_;
    if (member_ == Member::messages && depth_ == 2 && !element_has_role_) {
      view.messages_usable = false;
    }
    if (member_ == Member::redacted && depth_ == 2) counts_open_ = false;
    if (depth_ == 1) {
      // The scanner stands just past the closing bracket here, and container_start_ still marks
      // the opening one because only values at depth 1 set it.
      const std::string_view raw(container_start_,
                                 static_cast<std::size_t>(scanner->position() - container_start_));
      if (member_ == Member::messages) view.messages = raw;
      if (member_ == Member::tools) view.tools = raw;
      if (member_ == Member::tools) view.tools_absent = view.tools_list && tools_ == 0;
    }
  }

 private:
  void found(Member m) { seen |= 1U << static_cast<unsigned>(m); }

  // A member of the record itself.
  void member_value(Kind kind, const Scalar& s) {
    if (kind == Kind::object || kind == Kind::array) {
      container_start_ = scanner->position() - 1;
    }
    // A model, backend, response, tool_calls or redacted of the wrong type leaves its bit unset,
    // which makes read_record refuse the record. The messages and tools members count as found
    // whatever their type.
    switch (member_) {
      case Member::model:
      case Member::backend:
        if (kind == Kind::string) {
          (member_ == Member::model ? view.model : view.backend) =
              s.escaped ? json::decode_string(s.body) : std::string(s.body);
          found(member_);
        }
        break;
      case Member::response:
        if (kind == Kind::string) {
          // The body lies between its quotes in the input, so one character more on either side
          // takes them in: a body of 2 characters gives a view of 4.
          view.response = std::string_view(s.body.data() - 1, s.body.size() + 2);
          view.response_empty = s.body.empty();
          found(member_);
        }
        break;
      case Member::messages:
        view.messages_usable = kind == Kind::array;
        if (kind != Kind::array && kind != Kind::object) view.messages = raw_scalar(kind, s);
        found(member_);
        break;
      case Member::tools:
        view.tools_list = kind == Kind::array;
        if (kind != Kind::array && kind != Kind::object) {
          view.tools = raw_scalar(kind, s);
          // The kind alone does not settle it; the raw text has to read null.
          view.tools_absent = kind == Kind::other && view.tools == "null";
        }
        found(member_);
        break;
      case Member::tool_calls:
        if (kind == Kind::array) found(member_);
        break;
      case Member::redacted:
        if (kind == Kind::object) found(member_);
        break;
      case Member::other:
        break;
    }
  }

  // Inside "messages": elements at depth 2, their members at depth 3.
  void message_value(Kind kind) {
    if (depth_ == 2) {
      ++messages;
      if (kind != Kind::object) view.messages_usable = false;
      element_has_role_ = kind != Kind::object;  // a non-object was already counted against
    } else if (depth_ == 3 && role_next_) {
      element_has_role_ = kind == Kind::string;
      role_next_ = false;
    }
  }

  // A scalar member's raw text: strings from their body, other scalars end where the scan
  // stands and begin after the colon (the record is compact).
  std::string_view raw_scalar(Kind kind, const Scalar& s) const {
    if (kind == Kind::string) {
      return {s.body.data() - 1, s.body.size() + 2};
    }
    const char* end = scanner->position();
    const char* begin = end;
    // Walks back from the end of the scalar: for "tools":null it passes four characters and stops
    // at the colon. A member's value has a colon before it, so the walk ends within the record.
    while (begin[-1] != ':' && begin[-1] != ' ' && begin[-1] != '\t' && begin[-1] != '\n' &&
           begin[-1] != '\r') {
      --begin;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
  }

  unsigned depth_ = 0;
  std::size_t tools_ = 0;  // elements of "tools"
  Member member_ = Member::other;
  const char* container_start_ = nullptr;
  bool role_next_ = false;
  bool element_has_role_ = false;
  bool counts_next_ = false;
  bool counts_open_ = false;
};

// Member::other has no bit here, as it is never marked as found.
constexpr unsigned all_members =
    (1U << static_cast<unsigned>(Member::model)) | (1U << static_cast<unsigned>(Member::backend)) |
    (1U << static_cast<unsigned>(Member::messages)) |
    (1U << static_cast<unsigned>(Member::response)) | (1U << static_cast<unsigned>(Member::tools)) |
    (1U << static_cast<unsigned>(Member::tool_calls)) |
    (1U << static_cast<unsigned>(Member::redacted));

}  // namespace

std::optional<RecordView> read_record(std::string_view record) {
  RecordHandler handler;
  json::ObjectScanner<RecordHandler> scanner(record, handler);
  // The scanner is built around the handler, so this pointer can be set only now, and it must be
  // set before run(), whose calls use it.
  handler.scanner = &scanner;
  if (!scanner.run()) return std::nullopt;
  if (handler.seen != all_members || !handler.tool_calls_strings) return std::nullopt;
  RecordView view = std::move(handler.view);
  // An empty array has no element that could clear the flag, so the count rules it out.
  if (handler.messages == 0) view.messages_usable = false;
  // Up to here tools_list is true for an empty array as well, which close() relies on to set
  // tools_absent; now the two exclude each other.
  view.tools_list = view.tools_list && !view.tools_absent;
  return view;
}

// Runs a scan whose handler drops every call, so that only the verdict on the syntax remains.
bool is_json_object(std::string_view text) {
  struct Ignore {
    void value(Kind /*kind*/, const Scalar& /*s*/) {}
    void key(std::string_view /*key*/) {}
    void close() {}
  } ignore;
  return json::scan_object(text, ignore);
}

}  // namespace tarvo::capture
