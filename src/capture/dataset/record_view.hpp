#pragma once
// The members of one capture record that an export needs, read in one validating pass over the
// record's JSON text without building a document. The raw members are views into that text, so
// the view lives as long as the text does.
//
//   auto view = read_record(frame.record);   // nullopt: not JSON, or not a capture record
//   if (view && view->messages_usable) ... view->messages ...
//
// A capture record is an object with string "model", "backend" and "response", a "messages"
// and a "tools" member of any type, a "tool_calls" array and a "redacted" object; other
// members are read past. Everything in the text is validated as JSON, so raw members can be
// copied into new JSON lines as they stand.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::capture {

struct RecordView {
  std::string model;
  std::string backend;
  std::string_view messages;  // the raw JSON value
  std::string_view tools;     // the raw JSON value ("null" when the request had none)
  std::string_view response;  // the raw JSON string, quotes included
  bool response_empty = true;
  std::size_t tool_calls = 0;  // names of the tools the answer called
  bool redacted = false;       // any redaction count above zero
  // "messages" is a non-empty array whose elements are all objects with a string "role".
  bool messages_usable = false;
  // "tools" is null or an empty array (the request had none to pass on).
  bool tools_absent = false;
  // "tools" is a non-empty array.
  bool tools_list = false;
};

std::optional<RecordView> read_record(std::string_view record);

// Whether `text` is a JSON object at all (to tell a damaged record from one of another shape).
bool is_json_object(std::string_view text);

}  // namespace tarvo::capture
