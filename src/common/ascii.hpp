#pragma once
// ASCII case folding for protocol tokens (header names, media types, number words).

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

}  // namespace tarvo
