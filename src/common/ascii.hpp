#pragma once
// Case-insensitive comparison for protocol tokens (media types, number words), ASCII only.

#include <cstddef>
#include <string_view>

namespace tarvo {

// True when `text` equals `lower` (which is in lower case) ignoring ASCII case.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace tarvo
