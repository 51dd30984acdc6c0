#pragma once
// Pieces for writing compact JSON by hand, for records whose members keep declaration order.
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes, never thrown.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarvo {

// Appends `text` as a JSON string (quoted and escaped).
inline void append_json_string(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A compact JSON array of the items in the order given; each item writes itself with
// `append_json(std::string&)`.
template <class Range>
std::string json_array(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    item.append_json(out);
  }
  out += ']';
  return out;
}

}  // namespace tarvo
