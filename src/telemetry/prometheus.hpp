#pragma once
// Queries over one scrape's Prometheus text exposition. Not a general parser: each query scans
// the whole text once for the samples of one metric and adds them up. Nothing is indexed and
// nothing fails; a line that does not fit is skipped. A metric with no readable sample is
// absent (nullopt), never 0.
//
// Lines are split at LF (CRLF reads the same), trimmed of Unicode white space; lines starting
// with "#" are comments and never read.
//
//   Series s(body);               // a view: `body` must outlive `s`
//   s.sum("vllm:num_requests_running");
//   s.histogram_mean("vllm:time_to_first_token_seconds");
//   s.sum_where("stop");          // vllm:request_success_total{finished_reason="stop"}

#include <optional>
#include <string_view>

namespace tarvo::telemetry {

class Series {
 public:
  explicit Series(std::string_view text) : text_(text) {}

  // Sum of every sample of the metric `name`, over all label sets. After the name comes "{"
  // (label set up to the first "}") or one space; the value is the first token after that.
  [[nodiscard]] std::optional<double> sum(std::string_view name) const;

  // Mean of the samples of `name` over its label sets: for gauges that several engine
  // instances publish side by side (a fraction per data-parallel rank, say).
  [[nodiscard]] std::optional<double> mean(std::string_view name) const;

  // All-time mean of a histogram or summary: sum(name_sum) / sum(name_count), absent unless the
  // count is above zero.
  [[nodiscard]] std::optional<double> histogram_mean(std::string_view name) const;

  // Sum of the lines that begin with "vllm:request_success_total" and contain
  // finished_reason="<reason>" anywhere, each read from the last token of the line.
  [[nodiscard]] std::optional<double> sum_where(std::string_view reason) const;

 private:
  struct Total {
    double sum = 0;
    std::size_t samples = 0;
  };
  [[nodiscard]] Total total(std::string_view name) const;

  std::string_view text_;
};

}  // namespace tarvo::telemetry
