/*
 * Turns the counters of an export into text for a person, without writing to any stream or keeping
 * state between calls. The caller passes the counts and the elapsed seconds each time, so the rate
 * and the time left are averages over the whole run so far, not the speed of the moment. A zero
 * total and zero seconds have branches of their own, since both are divisors.
 */
#include "capture/dataset/export_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tarvo::capture {
namespace {

std::string left_text(double seconds) {
  // Rounded up before it is split, so 59.2 seconds becomes 60 and reads "1 min 0 s left", and half
  // a second reads as 1 s, not 0.
  const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
  if (whole < 60) return fmt::format("{} s left", whole);
  return fmt::format("{} min {} s left", whole / 60, whole % 60);
}

}  // namespace

std::uint64_t ExportCounts::skipped_total() const {
  std::uint64_t total = 0;
  for (auto n : skipped) total += n;
  return total;
}

std::string progress_text(const ExportCounts& counts, double seconds) {
  // Both sizes in the unit that suits the total.
  struct Unit {
    double size;
    const char* name;
    int decimals;
  };
  // The total alone picks the unit, so it does not change while bytes_read grows: a total of
  // 2'500'000 starts at "0.0 of 2.5 MB".
  const Unit unit = counts.bytes_total < 1'000'000       ? Unit{1e3, "kB", 1}
                    : counts.bytes_total < 1'000'000'000 ? Unit{1e6, "MB", 1}
                                                         : Unit{1e9, "GB", 2};
  // The share is capped because bytes_read can pass a total that was measured before a log grew.
  const double percent =
      counts.bytes_total == 0
          ? 100.0
          : 100.0 * static_cast<double>(std::min(counts.bytes_read, counts.bytes_total)) /
                static_cast<double>(counts.bytes_total);
  // The percentage is floored because the format would round 99.6 to 100 before the end is
  // reached.
  std::string text = fmt::format("{:.{}f} of {:.{}f} {} ({:.0f}%), {} frames, {} lines",
                                 static_cast<double>(counts.bytes_read) / unit.size, unit.decimals,
                                 static_cast<double>(counts.bytes_total) / unit.size, unit.decimals,
                                 unit.name, std::floor(percent), counts.frames, counts.lines);
  const double rate = seconds > 0 ? static_cast<double>(counts.bytes_read) / seconds : 0.0;
  if (rate > 0) {
    text += fmt::format(", {:.1f} MB/s", rate / 1e6);
    // This test also keeps the unsigned subtraction below from wrapping around.
    if (counts.bytes_total > counts.bytes_read) {
      text += ", " + left_text(static_cast<double>(counts.bytes_total - counts.bytes_read) / rate);
    }
  }
  return text;
}

std::string summary_text(const ExportCounts& counts, double seconds) {
  std::string text = fmt::format("export: {} lines written", counts.lines);
  if (counts.holdout_lines) {
    text += fmt::format(" ({} to the holdout file)", *counts.holdout_lines);
  }
  if (counts.sampled_from) text += fmt::format(", sampled from {}", *counts.sampled_from);
  text += fmt::format(", skipped {}", counts.skipped_total());
  std::string reasons;
  // The place in the array is the numeric value of the SkipReason, which the cast below turns back
  // into its text.
  for (std::size_t i = 0; i < counts.skipped.size(); ++i) {
    if (counts.skipped[i] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons +=
        fmt::format("{} {}", skip_reason_text(static_cast<SkipReason>(i)), counts.skipped[i]);
  }
  if (!reasons.empty()) text += " (" + reasons + ")";
  text += fmt::format(", {} frames read, {:.2f} s", counts.frames, seconds);
  return text;
}

}  // namespace tarvo::capture
