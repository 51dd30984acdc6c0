#pragma once
// The figures of an export as it runs, and the two texts made of them: the progress line
// redrawn on a terminal and the one-line summary printed at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/dataset/dataset_line.hpp"

namespace tarvo::capture {

struct ExportCounts {
  std::uint64_t bytes_total = 0;  // of all logs, as they were when the export began
  std::uint64_t bytes_read = 0;
  std::uint64_t frames = 0;                    // frames that opened
  std::uint64_t lines = 0;                     // lines written, to either file
  std::optional<std::uint64_t> holdout_lines;  // with --holdout: the lines among them held out
  std::optional<std::uint64_t> sampled_from;   // with --sample: the lines the sample was drawn from
  std::array<std::uint64_t, skip_reason_count> skipped{};

  [[nodiscard]] std::uint64_t skipped_total() const;
};

// "31.0 of 100.0 MB (31%), 1200 frames, 1190 lines, 104.2 MB/s, 1 s left" (kB, MB or GB, as
// suits the total)
std::string progress_text(const ExportCounts& counts, double seconds);

// "export: 1190 lines written (12 to the holdout file), skipped 10 (empty answer 10),
//  1200 frames read, 1.15 s"
std::string summary_text(const ExportCounts& counts, double seconds);

}  // namespace tarvo::capture
