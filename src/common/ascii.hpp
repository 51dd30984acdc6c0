#pragma once
// ASCII case folding for protocol tokens (header names, media types, number words), and the
// printable-text test for header values.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void ascii_lower_in_place(std::string& s) {
  for (char& c : s) c = ascii_lower(c);
}

// True when `text` equals `lower` (which is in lower case) ignoring ASCII case.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// True when every byte of `value` is visible ASCII, a space or a tab: a header value that can be
// sent as it is and logged or shown without escaping.
[[nodiscard]] constexpr bool ascii_printable(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace tarvo
