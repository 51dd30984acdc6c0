/*
 * Answers questions about single metrics by scanning the scrape text afresh for each one. total()
 * does the matching and adding for sum() and mean(), and histogram_mean() is built on two sum()
 * calls. sum_where() does its own matching, because it selects by label. The only state is the
 * view of the text.
 */
#include "telemetry/prometheus.hpp"

#include <string>

#include "common/text.hpp"

namespace tarvo::telemetry {
namespace {

constexpr std::string_view finished_metric = "vllm:request_success_total";

// Calls `fn(line)` for each trimmed, non-empty, non-comment line.
template <class Fn>
void for_each_sample_line(std::string_view text, Fn&& fn) {
  text::for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') return;
    fn(line);
  });
}

// The value part of a sample line of exactly `name`, or nullopt when the line is another
// metric's or has no closed label set.
std::optional<std::string_view> value_part(std::string_view line, std::string_view name) {
  // The size test leaves at least one character after the name, so front() is valid. That
  // character must be a space or "{", which keeps a query for "m" from matching "m_total".
  if (line.size() <= name.size() || line.substr(0, name.size()) != name) return std::nullopt;
  const std::string_view rest = line.substr(name.size());
  if (rest.front() == ' ') return rest.substr(1);
  if (rest.front() != '{') return std::nullopt;
  const std::size_t close = rest.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(close + 1);
}

std::optional<double> ratio_if_counted(std::optional<double> sum, std::optional<double> count) {
  // A histogram with no observations yet has count 0 and no mean.
  if (!sum || !count || !(*count > 0)) return std::nullopt;
  return *sum / *count;
}

}  // namespace

Series::Total Series::total(std::string_view name) const {
  Total t;
  for_each_sample_line(text_, [&](std::string_view line) {
    const auto part = value_part(line, name);
    if (!part) return;
    // Taking the first token leaves out a timestamp after the value: "m 3 1700" reads as 3. An
    // unreadable value is not counted as a sample, so it does not pull the mean down.
    const auto value = text::read_float(text::first_token(*part));
    if (!value) return;
    t.sum += *value;
    ++t.samples;
  });
  return t;
}

std::optional<double> Series::sum(std::string_view name) const {
  const Total t = total(name);
  if (t.samples == 0) return std::nullopt;
  return t.sum;
}

std::optional<double> Series::mean(std::string_view name) const {
  const Total t = total(name);
  if (t.samples == 0) return std::nullopt;
  return t.sum / static_cast<double>(t.samples);
}

std::optional<double> Series::histogram_mean(std::string_view name) const {
  std::string series(name);
  series += "_sum";
  const auto sum_total = sum(series);
  if (!sum_total) return std::nullopt;
  // Swaps the suffix in place, from "x_sum" to "x_count". Totals are divided, not averaged per
  // label set: sums 2 and 4 over counts 1 and 3 give 6 / 4 = 1.5.
  series.replace(name.size(), std::string::npos, "_count");
  return ratio_if_counted(sum_total, sum(series));
}

std::optional<double> Series::sum_where(std::string_view reason) const {
  std::string needle = "finished_reason=\"";
  needle += reason;
  // The closing quote makes the match exact at its end, so "stop" does not match "stopped".
  needle += '"';
  std::optional<double> result;
  for_each_sample_line(text_, [&](std::string_view line) {
    if (line.substr(0, finished_metric.size()) != finished_metric) return;
    if (line.find(needle) == std::string_view::npos) return;
    const auto value = text::read_float(text::last_token(line));
    if (!value) return;
    result = result.value_or(0.0) + *value;
  });
  return result;
}

}  // namespace tarvo::telemetry
