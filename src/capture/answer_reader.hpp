#pragma once
// The reader behind the answer extractions (extract.hpp): follows a scan of an answer or stream
// event and keeps the first choice's content and tool-call names.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_scan.hpp"

namespace tarvo::capture::detail {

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

// Follows a scan of an answer (or stream event) and keeps only the first choice's content and
// tool-call names. Reading a value of a member again (a repeated key) first forgets what the
// earlier value gave, so the last occurrence wins as in a parsed document. Containers off the
// path are only counted.
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view message_member) : message_member_(message_member) {}

  // After a successful scan: the content when it is a string, and the kept names.
  std::optional<std::string> content;
  std::vector<std::string> names;

  // Called for every value and key of every event: kept inline in the listener that calls them,
  // with the values off the path (most of them) settled before anything else.
  [[gnu::always_inline]] void value(json::Kind kind, const json::Scalar& scalar) {
    const bool container = kind == json::Kind::object || kind == json::Kind::array;
    if (off_depth_ > 0) {
      off_depth_ += container ? 1 : 0;
      return;
    }
    Node node = Node::root;
    if (!stack_.empty()) {
      Frame& top = stack_.back();
      node = top.object ? top.pending : element_of(top.node, top.index++);
    }
    if (node == Node::off) {
      off_depth_ += container ? 1 : 0;
      return;
    }
    on_path(node, kind, scalar);
  }

  [[gnu::always_inline]] void key(std::string_view k) {
    if (off_depth_ == 0) stack_.back().pending = member_of(stack_.back().node, k);
  }

  [[gnu::always_inline]] void close() {
    if (off_depth_ > 0) {
      --off_depth_;
      return;
    }
    const Node node = stack_.back().node;
    stack_.pop_back();
    if (node == Node::call && call_name_ && !call_name_->empty()) {
      names.push_back(std::move(*call_name_));
    }
  }

 private:
  struct Frame {
    Node node;
    bool object;
    std::size_t index = 0;     // arrays: the next element's index
    Node pending = Node::off;  // objects: the node of the member whose key came last
  };

  [[gnu::always_inline]] void open(Node node, bool object) {
    const bool fits = object
                          ? (node == Node::root || node == Node::choice || node == Node::message ||
                             node == Node::call || node == Node::function)
                          : (node == Node::choices || node == Node::tool_calls);
    if (fits) {
      stack_.push_back({node, object});
    } else {
      ++off_depth_;
    }
  }

  // A value at `node` on the path: forgets what an earlier value in the same place gave, then
  // follows it.
  [[gnu::noinline]] void on_path(Node node, json::Kind kind, const json::Scalar& scalar) {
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
    if (kind == json::Kind::object || kind == json::Kind::array) {
      open(node, kind == json::Kind::object);
    } else if (kind == json::Kind::string && (node == Node::content || node == Node::name)) {
      std::string text =
          scalar.escaped ? json::decode_string(scalar.body) : std::string(scalar.body);
      (node == Node::content ? content : call_name_) = std::move(text);
    }
  }

  [[gnu::always_inline]] Node member_of(Node parent, std::string_view k) const {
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
  // The open containers on the path, which is at most seven deep (root to function).
  boost::container::small_vector<Frame, 8> stack_;
  std::size_t off_depth_ = 0;             // open containers off the path, inside the last frame
  std::optional<std::string> call_name_;  // the name of the tool call being read
};

}  // namespace tarvo::capture::detail
