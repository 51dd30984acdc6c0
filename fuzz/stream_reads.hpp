#pragma once
// A connection's reads without a socket, for the HTTP targets: `stream` arrives in a buffer in
// reads of at most `step` bytes; and the long header line they can ask for.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvo::fuzz {

class StreamReads {
 public:
  StreamReads(std::string_view stream, std::size_t step) : stream_(stream), step_(step) {}

  // Reads once into `buffer`; false at the end of the stream.
  bool read_more() {
    if (fed_ == stream_.size()) return false;
    const std::size_t n = std::min(step_, stream_.size() - fed_);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), stream_.data() + fed_, n);
    buffer.commit(n);
    fed_ += n;
    return true;
  }
  // Bytes taken out of the buffer so far.
  [[nodiscard]] std::size_t used() const { return fed_ - buffer.size(); }

  boost::beast::flat_buffer buffer;

 private:
  std::string_view stream_;
  std::size_t step_;
  std::size_t fed_ = 0;
};

// When the low four bits of `flags` are all set: inserts after the first line of `stream` a
// header line that brings a head to within a few bytes of `head_limit`, either side (bits 4-6:
// how far), and raises `step` to 1 KiB (a byte at a time, such a head takes a second a run).
inline void add_long_line(std::string& stream, std::uint8_t flags, std::size_t head_limit,
                          std::size_t& step) {
  if ((flags & 0x0F) != 0x0F) return;
  const std::size_t run = head_limit - 4 + ((flags >> 4) & 7);
  const std::string line = "x-long: " + std::string(run - 10, 'a') + "\r\n";
  const std::size_t eol = stream.find("\r\n");
  stream.insert(eol == std::string::npos ? 0 : eol + 2, line);
  step = std::max<std::size_t>(step, 1024);
}

}  // namespace tarvo::fuzz
