#include "capture/store/request_text.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_scan.hpp"
#include "common/json_text.hpp"

namespace tarvo::capture {

namespace {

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

std::string decoded(const json::Scalar& s) {
  return s.escaped ? json::decode_string(s.body) : std::string(s.body);
}

// Follows a scan of a request body and writes the values of its members "messages" and "tools"
// as the record writer writes a parsed document's: strings redacted, object members in byte
// order of their keys. An object's members are written where they come, each remembered with
// its key; when the object closes they are put in order (members that already are stay where
// they are). A repeated key, or a refused text, ends the work (`gave_up`): the redaction of the
// value that a parsed document drops would already be counted.
class RequestWriter {
 public:
  bool gave_up = false;

  void value(json::Kind kind, const json::Scalar& s) {
    if (gave_up) return;
    if (depth_ == 1) {
      begin_member(kind, s);
    } else if (in_format_ && depth_ == 2 && format_type_) {
      text_.response_format.reset();
      if (kind == json::Kind::string) text_.response_format = decoded(s);
    }
    if (out_ != nullptr) write(kind, s);
    if (kind == json::Kind::object || kind == json::Kind::array) ++depth_;
  }

  void key(std::string_view k) {
    if (gave_up) return;
    if (depth_ == 1) {
      member_ = k == "messages" ? Member::messages
                : k == "tools"  ? Member::tools
                : k == "response_format" ? Member::format
                                          : Member::other;
    } else if (in_format_ && depth_ == 2) {
      format_type_ = k == "type";
    } else if (out_ != nullptr) {
      if (members_.size() > frames_.back().members) *out_ += ',';
      members_.push_back({std::string(k), out_->size()});
      append_json_string_checked(*out_, k);  // the scan has checked it is UTF-8
      *out_ += ':';
    }
  }

  void close() {
    if (gave_up) return;
    --depth_;
    if (out_ != nullptr) {
      const Frame frame = frames_.back();
      frames_.pop_back();
      if (frame.object) {
        end_object(frame);
      } else {
        *out_ += ']';
      }
      if (frames_.empty()) out_ = nullptr;
    } else if (depth_ == 1) {
      in_format_ = false;
    }
  }

  RequestText finish() && {
    text_.report = std::move(messages_report_);
    text_.report += tools_report_;
    return std::move(text_);
  }

 private:
  enum class Member : std::uint8_t { other, messages, tools, format };

  struct Frame {
    bool object;
    std::size_t start;    // of its bracket in the output
    std::size_t members;  // members_ below this frame's
    std::size_t items = 0;
  };
  struct MemberAt {
    std::string key;     // decoded
    std::size_t start;   // of its key in the output
  };

  // A value of a root member begins (a repeated member starts over).
  void begin_member(json::Kind kind, const json::Scalar& s) {
    switch (member_) {
      case Member::messages:
        start(text_.messages, messages_report_);
        break;
      case Member::tools:
        start(text_.tools, tools_report_);
        break;
      case Member::format:
        text_.response_format.reset();
        if (kind == json::Kind::string) text_.response_format = decoded(s);
        in_format_ = kind == json::Kind::object;
        format_type_ = false;
        break;
      case Member::other:
        break;
    }
  }

  void start(std::string& out, Report& report) {
    out.clear();
    report = Report{};
    out_ = &out;
    report_ = &report;
  }

  void write(json::Kind kind, const json::Scalar& s) {
    if (!frames_.empty() && !frames_.back().object && frames_.back().items++ > 0) *out_ += ',';
    switch (kind) {
      case json::Kind::object:
      case json::Kind::array:
        frames_.push_back({kind == json::Kind::object, out_->size(), members_.size()});
        *out_ += kind == json::Kind::object ? '{' : '[';
        return;
      case json::Kind::string:
        write_string(s);
        break;
      case json::Kind::count:
        *out_ += std::to_string(s.count);
        break;
      case json::Kind::boolean:
        *out_ += s.truth ? "true" : "false";
        break;
      case json::Kind::other:
        write_other(s.body);
        break;
    }
    if (frames_.empty()) out_ = nullptr;  // a member's value that is a scalar
  }

  void write_string(const json::Scalar& s) {
    std::string escaped_text;
    std::string_view t = s.body;
    if (s.escaped) {
      escaped_text = json::decode_string(s.body);
      t = escaped_text;
    }
    auto redacted = redact_changed(t);
    if (!redacted) {
      gave_up = true;
      return;
    }
    if (*redacted) {
      *report_ += (*redacted)->report;
      t = (*redacted)->text;
    }
    append_json_string_checked(*out_, t);  // redaction gives UTF-8
  }

  // null, or a number the library reads as a signed integer or a double: written as the
  // library writes what it read.
  void write_other(std::string_view literal) {
    if (literal.empty()) {
      *out_ += "null";
      return;
    }
    try {
      append_json_value(*out_, nlohmann::json::parse(literal));
    } catch (const nlohmann::json::exception&) {
      gave_up = true;
    }
  }

  void end_object(const Frame& frame) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.members);
    const std::size_t n = members_.size() - frame.members;
    const bool ordered = std::adjacent_find(first, members_.end(), [](const auto& a, const auto& b) {
                           return !(a.key < b.key);
                         }) == members_.end();
    if (!ordered) {
      order_.clear();
      for (std::size_t i = 0; i < n; ++i) order_.push_back(i);
      std::sort(order_.begin(), order_.end(),
                [&](std::size_t a, std::size_t b) { return first[a].key < first[b].key; });
      for (std::size_t i = 1; i < n; ++i) {
        if (first[order_[i - 1]].key == first[order_[i]].key) {
          gave_up = true;
          return;
        }
      }
      // Member i is its key's start up to the comma before member i + 1, or to the end.
      const std::size_t base = frame.start + 1;
      scratch_.assign(*out_, base, std::string::npos);
      out_->resize(base);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order_[k];
        const std::size_t begin = first[i].start - base;
        const std::size_t end = i + 1 < n ? first[i + 1].start - 1 - base : scratch_.size();
        if (k > 0) *out_ += ',';
        out_->append(scratch_, begin, end - begin);
      }
    }
    *out_ += '}';
    members_.erase(first, members_.end());
  }

  RequestText text_;
  Report messages_report_;
  Report tools_report_;
  std::size_t depth_ = 0;  // open containers, the root object included
  Member member_ = Member::other;
  bool in_format_ = false;    // inside an object that is the value of "response_format"
  bool format_type_ = false;  // its member whose key came last is "type"
  std::string* out_ = nullptr;  // the text being written, while a member's value is
  Report* report_ = nullptr;
  std::vector<Frame> frames_;  // the containers open in that value
  std::vector<MemberAt> members_;
  std::vector<std::size_t> order_;
  std::string scratch_;
};

}  // namespace

RequestFields request_fields(const nlohmann::json& body) {
  return fields_of(body);
}
RequestFields request_fields(nlohmann::json&& body) {
  return fields_of(std::move(body));
}

std::optional<RequestText> request_text(std::string_view body) {
  RequestWriter writer;
  if (!json::scan_object(body, writer) || writer.gave_up) return std::nullopt;
  return std::move(writer).finish();
}

}  // namespace tarvo::capture
