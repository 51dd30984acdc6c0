#pragma once
// Decodes the server-sent-events stream of a streamed chat-completions answer into events,
// one per frame, for the meter and the capture transcript.
//
// One Decoder per answer: push every body chunk, in arrival order, as it passes to the client;
// each push returns the events of the frames that chunk completed (often none). The decoder
// only observes and never fails: a frame it cannot read (not UTF-8, or longer than
// limits::max_sse_frame, which is discarded with a warning) yields no event. Bytes of an
// unfinished last frame are dropped with the decoder. Not thread-safe: one task pushes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::sse {

// A frame's data lines, joined by line feeds, not trimmed.
struct Data {
  std::string text;
  bool operator==(const Data&) const = default;
};

// A frame whose data, trimmed of Unicode white space, is exactly "[DONE]".
struct Done {
  bool operator==(const Done&) const = default;
};

using Event = std::variant<Data, Done>;

class Decoder {
 public:
  // Appends `chunk` to the stream and returns the events of the frames it completed, in order.
  std::vector<Event> push(std::string_view chunk);

  // Oversized frames discarded so far (saturating).
  [[nodiscard]] std::uint64_t dropped_frames() const { return dropped_frames_; }
  // Bytes of the unfinished frame held now.
  [[nodiscard]] std::size_t buffered() const { return buf_.size(); }

 private:
  friend struct DecoderTestPeer;

  // Handles one complete frame (its bytes before the terminator).
  void take_frame(std::string_view content, std::vector<Event>& events);
  // Holds `tail` (no terminator in it) as the unfinished frame, discarding it when too long.
  void hold(std::string_view tail);
  // Keeps only the last two bytes of an oversized unfinished frame and warns.
  void discard(char second_last, char last);

  std::string buf_;
  // Where the terminator search resumes in buf_: every earlier position is known not to start one.
  std::size_t scan_from_ = 0;
  std::uint64_t dropped_frames_ = 0;
  // Set by a discard: the bytes up to the next terminator belong to the discarded frame.
  bool discarding_ = false;
};

}  // namespace tarvo::sse
