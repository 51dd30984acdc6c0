#pragma once
// The record of one answered chat-completions request, kept in memory and listed by
// GET /metrics/requests. Built by the handler (whole answers) or the completion guard
// (streamed ones) and appended with AppState::record; never changed after that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "common/utf8.hpp"
#include "meter/meter.hpp"

namespace tarvo::gateway {

// What a record keeps of a string the client chose (its model name, a header's value): at most
// limits::kept_client_string bytes, cut at a character boundary.
inline std::string kept_client_string(std::string_view text) {
  return std::string(utf8::cut(text, limits::kept_client_string));
}

struct Record {
  std::string backend;  // "incumbent" or "candidate"
  bool failed_over = false;
  std::optional<std::string> mirrored_to;
  std::string_view reason;  // one of router::reasons (static text)
  std::string model;        // the client's model, "unknown" when it named none
  bool streaming = false;
  std::uint16_t status = 0;
  std::uint64_t duration_ms = 0;
  meter::Metered metered;

  // Appends the compact JSON object, members in declaration order.
  void append_json(std::string& out) const;
};

}  // namespace tarvo::gateway
