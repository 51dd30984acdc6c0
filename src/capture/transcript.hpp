#pragma once
// A streamed answer as it arrives, kept for its capture. It holds at most
// limits::redact_scan_limit bytes of text and as many of tool names: a capture past either is
// dropped anyway, so beyond that only the lengths are counted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/extract.hpp"

namespace tarvo::capture {

struct Transcript {
  std::string text;                     // the answer text so far
  std::vector<std::string> tool_calls;  // called tool names, in arrival order
  std::uint64_t text_bytes = 0;         // the whole text's length, kept or not
  std::uint64_t tool_call_bytes = 0;    // the names' total length, kept or not

  // Adds one event's text and tool name (text first).
  void add(DeltaParts parts);
  // Why a capture of this answer cannot be stored (the store's own words for an over-long
  // text); nullopt when it can.
  [[nodiscard]] std::optional<std::string> over_limit() const;
};

}  // namespace tarvo::capture
