#pragma once
// Every cap on a growing buffer or a pile of work, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo::limits {

// Request bodies on POST routes are read whole up to this size; larger ones get 413.
inline constexpr std::size_t max_request_body = 2 * 1024 * 1024;

// Request and mirror records kept in memory; the oldest is evicted first.
inline constexpr std::size_t record_limit = 10000;

}  // namespace tarvo::limits
