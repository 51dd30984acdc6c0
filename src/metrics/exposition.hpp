#pragma once
// Prometheus text exposition (format version 0.0.4): families announced with HELP and TYPE,
// then their samples, each on one line.
//
//   Exposition out;
//   out.family("tarvo_requests_total", "counter", "Requests answered");
//   out.sample("tarvo_requests_total", {{"backend", "incumbent"}, {"code", "200"}}, 12);
//   out.histogram("tarvo_request_duration_seconds", {{"backend", "incumbent"}}, snapshot, bounds);
//   std::string text = std::move(out).text();
//
// Label values and help texts are escaped as the format asks (backslash, double quote in label
// values, line feed); numbers are written in their shortest exact form, infinities as +Inf/-Inf.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/counters.hpp"

namespace tarvo::metrics {

inline constexpr std::string_view exposition_content_type =
    "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::vector<Label>;

class Exposition {
 public:
  // `type`: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);

  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);

  // The _bucket lines (one per bound, then +Inf), _sum and _count of one histogram series.
  void histogram(std::string_view name, const Labels& labels, const HistogramSnapshot& snapshot,
                 std::span<const double> bounds);

  [[nodiscard]] std::string text() && { return std::move(out_); }

 private:
  void head(std::string_view name, const Labels& labels, const Label* extra);
  std::string out_;
};

// A number as the format writes it: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string format_number(double value);

}  // namespace tarvo::metrics
