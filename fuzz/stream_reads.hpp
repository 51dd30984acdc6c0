#pragma once
// The long header line the HTTP targets can ask for (their reads are the oracle's Feed,
// tests/unit/http/beast_oracle.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::fuzz {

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
