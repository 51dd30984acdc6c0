#pragma once
// The agreement figures: how often and how closely the candidate's answers matched the served
// ones, over a window of the most recent scored pairs, plus counts since start of the mirrors
// that gave no pair.
//
// One Agreement lives behind the caller's lock: the scorer calls `add` for each scored pair and
// the `count_*` functions for the rest; the handler calls `json`. No I/O, never fails. Memory is
// bounded: limits::agreement_window pairs, each holding a model name cut to
// limits::kept_client_string bytes and a cluster name.

#include <array>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "score/compare.hpp"

namespace tarvo::score {

struct ScoredPair {
  std::string model;                   // as the client asked for it
  std::optional<std::string> cluster;  // none: the default route
  bool streaming = false;
  Comparison comparison;
};

// The 95% Wilson score interval of `successes` out of `trials` (trials > 0), as [low, high].
std::array<double, 2> wilson_interval(std::uint64_t successes, std::uint64_t trials);

// The q-quantile (0 ≤ q ≤ 1) of `values`, interpolated linearly between the two nearest ranks
// (values sorted, position q · (n − 1)); none for no values. Reorders `values`.
std::optional<double> quantile(std::vector<double>& values, double q);

class Agreement {
 public:
  void add(ScoredPair pair);
  void count_candidate_failed() { ++candidate_failed_; }
  void count_unpaired(std::uint64_t halves = 1) { unpaired_ += halves; }
  void count_unscored() { ++unscored_; }

  // The figures, as GET /metrics/agreement answers them (members in this order, compact):
  //   pairs, window, exact_rate, exact_rate_ci, chrf {mean, p10, p50, p90},
  //   tool_calls {pairs, same_rate}, finish_same_rate, latency_ratio {p50, p95},
  //   length_ratio {p50, p95}, candidate_failed, unpaired, unscored,
  //   by_cluster {name: the figures from pairs to length_ratio of that cluster's pairs},
  //   recent [the last pairs, oldest first: {model, cluster, streaming, exact, chrf, tool_calls,
  //   finish_same, latency_ratio, length_ratio}]
  // Requests without a cluster count under "default". A rate, mean or percentile is null when
  // no pair in the window has what it is computed from.
  [[nodiscard]] nlohmann::ordered_json json() const;
  // The same, written compactly; bytes of a name that are not UTF-8 become U+FFFD.
  [[nodiscard]] std::string body() const;

 private:
  std::deque<ScoredPair> window_;
  std::uint64_t candidate_failed_ = 0;
  std::uint64_t unpaired_ = 0;
  std::uint64_t unscored_ = 0;
};

}  // namespace tarvo::score
