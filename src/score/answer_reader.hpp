#pragma once
// Reading an answer for scoring: the first choice's text, tool calls (names and arguments),
// finish reason, and the usage's completion tokens, from a whole chat-completions body or from
// the events of a streamed one.
//
// One reader per answer: `read_body` once for a whole answer, or `read_event` with each event's
// data in order for a streamed one (the "[DONE]" event is not passed); then `too_long`, and
// `take`. Only element 0 of "choices" is read ("message" in a body, "delta" in an event). In a
// stream, text pieces are joined, a tool call's pieces are joined by its "index", its first
// non-empty name is kept, and the last finish reason and usage seen win. Arguments sent as a
// JSON object rather than a string are kept as that object's text. What is not JSON, or not of
// the expected type, is skipped; nothing here fails. Bounded by limits::scored_answer_bytes and
// limits::scored_tool_calls: past either the reader stops keeping and reports `too_long`.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "score/compare.hpp"

namespace tarvo::score {

class AnswerReader {
 public:
  void read_body(std::string_view body);
  void read_event(std::string_view data);

  // True when the answer outgrew the caps; what `take` gives is then incomplete.
  [[nodiscard]] bool too_long() const { return too_long_; }

  // The answer read so far; its duration is left for the caller to set.
  Answer take() { return std::move(answer_); }

 private:
  void read_document(std::string_view text, bool streamed);
  void add_text(std::string_view piece);
  bool fits(std::size_t more);

  Answer answer_;
  std::vector<std::int64_t> call_index_;  // the "index" of each call in answer_.tool_calls
  std::size_t bytes_ = 0;
  bool too_long_ = false;
};

}  // namespace tarvo::score
