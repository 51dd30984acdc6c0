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
//
// With Resync::on (the stream must be seekable, as a file is) the reader gets past damage: after
// a fault it searches forward, byte by byte, for the next offset at which a whole frame opens
// with the key, and reports the bytes it passed over as a Skip before going on from there. A
// fault anywhere, a torn frame included, is then followed by a Skip (to the end of the log when
// no later frame opens). A length that reaches past the end of the log is a torn frame at once,
// without reading on.

#include <cstdint>
#include <istream>
#include <optional>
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

// Bytes the resyncing reader passed over after a fault.
struct Skip {
  std::uint64_t offset = 0;  // where the damage begins (the faulty frame's offset)
  std::uint64_t bytes = 0;   // how many bytes were passed over

  // "skipped 123 bytes from offset 456"
  [[nodiscard]] std::string message() const;
};

class FrameReader {
 public:
  struct End {};
  using Item = std::variant<Frame, FrameFault, Skip, End>;
  enum class Resync { off, on };

  FrameReader(std::istream& in, const Key& key, Resync resync = Resync::off);

  Item next();
  // Bytes walked so far (whole frames and faulty ones alike).
  [[nodiscard]] std::uint64_t offset() const { return offset_; }

 private:
  // Reads up to `size` bytes, appending to `out`; returns the number read.
  std::uint64_t read_into(std::string& out, std::uint64_t size);
  // The resyncing reader's step after a fault at `from`: the Skip to the next frame that opens.
  Skip resync(std::uint64_t from);
  // Whether a whole frame of `size` bytes at `offset` opens with the key.
  bool opens_at(std::uint64_t offset, std::uint64_t size);
  FrameFault fault(FrameFault fault);
  // Reads the log's size again (never below what was walked).
  void refresh_size();

  std::istream* in_;
  Key key_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
  bool resyncing_ = false;
  std::uint64_t size_ = 0;                // the log's size (resyncing reader only)
  std::optional<std::uint64_t> damaged_;  // a fault's offset, before its Skip was reported
};

}  // namespace tarvo::capture
