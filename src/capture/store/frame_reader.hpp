#pragma once
// Walks a capture log frame by frame and opens each seal with the key.
//
//   FrameReader reader(stream, key);
//   while (true) {
//     auto item = reader.next();   // a Frame, a FrameFault, or FrameReader::End
//     ...
//   }
//
// A frame whose bytes are all present but whose seal does not open is reported as a fault and
// the walk goes on with the next frame (its length was read whole). A torn last frame (fewer
// bytes than its header announces, or a header cut short) is reported and ends the walk.
// Memory grows only with bytes actually read, so a damaged length field cannot make the reader
// reserve gigabytes that the log does not hold.

#include <cstdint>
#include <istream>
#include <string>
#include <variant>

#include "capture/store/frame.hpp"

namespace tarvo::capture {

struct Frame {
  std::uint64_t offset = 0;  // where the frame begins in the log
  std::uint64_t size = 0;    // the whole frame: record + 44
  std::string record;        // the opened record's bytes
};

struct FrameFault {
  enum class Kind { torn, sealed };
  Kind kind = Kind::torn;
  std::uint64_t offset = 0;    // where the faulty frame begins
  std::uint64_t present = 0;   // bytes of it found in the log
  std::uint64_t expected = 0;  // bytes its header announces (0 when the header itself is cut)

  // "torn frame at offset 1234: 17 of 72 bytes present" or
  // "frame at offset 1234 does not open — wrong key or damaged frame"
  [[nodiscard]] std::string message() const;
};

class FrameReader {
 public:
  struct End {};
  using Item = std::variant<Frame, FrameFault, End>;

  FrameReader(std::istream& in, const Key& key) : in_(&in), key_(key) {}

  Item next();
  // Bytes walked so far (whole frames and faulty ones alike).
  [[nodiscard]] std::uint64_t offset() const { return offset_; }

 private:
  // Reads up to `size` bytes, appending to `out`; returns the number read.
  std::uint64_t read_into(std::string& out, std::uint64_t size);

  std::istream* in_;
  Key key_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

}  // namespace tarvo::capture
