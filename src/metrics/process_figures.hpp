#pragma once
// The process's own figures in the units Prometheus' standard process metrics use, read from
// /proc. Each `parse_*` is pure over a file's text; `read_process_figures` reads the live files
// and leaves absent what it cannot read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::metrics {

// From /proc/self/stat: CPU time (user and system) and the start time in clock ticks after
// boot, resident pages.
struct StatFigures {
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t resident_pages = 0;
  friend bool operator==(const StatFigures&, const StatFigures&) = default;
};
std::optional<StatFigures> parse_proc_stat(std::string_view text);

// The boot time in seconds since the Unix epoch: the "btime" line of /proc/stat.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

struct ProcessFigures {
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
  std::optional<double> start_time_seconds;
};
ProcessFigures read_process_figures();

}  // namespace tarvo::metrics
