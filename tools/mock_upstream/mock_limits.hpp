#pragma once
// The mock upstream's caps: a test and benchmark backend, not part of the gateway.

#include <cstddef>
#include <cstdint>

namespace tarvo::mock::limits {

// Chat-completions requests it remembers for tests, and the body bytes among them; oldest go first.
inline constexpr std::size_t request_log = 1000;
inline constexpr std::size_t request_log_bytes = 64 * 1024 * 1024;
// Largest request body it reads: above the gateway's own cap, so tests see the gateway's 413.
inline constexpr std::size_t max_request_body = 8 * 1024 * 1024;
// Bounds on what a request body may ask of it: content chunks per stream, and any one pause.
inline constexpr std::int64_t max_chunks = 100000;
inline constexpr std::int64_t max_delay_ms = 600000;

}  // namespace tarvo::mock::limits
