/*
 * Keeps a sliding window of scored pairs and turns it into a JSON report on request. `add` trims a
 * pair's names and drops the oldest pair once the window is full, while the counters for mirrors
 * without a pair lie outside the window and only grow. `json` stores no running totals: it walks
 * the window, groups pointers to the pairs by cluster, and computes the same figures over all of
 * them and then for each cluster. Those pointers and name views need the window to stay unchanged
 * during the call.
 */
#include "score/agreement.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "common/limits.hpp"
#include "common/utf8.hpp"

namespace tarvo::score {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view default_cluster = "default";

// The two-sided 95% quantile of the standard normal distribution.
constexpr double z95 = 1.959963984540054;

Json or_null(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}

// Null rather than 0 when nothing was counted: this keeps "no data" apart from "none matched" and
// avoids the NaN of 0/0.
Json rate(std::uint64_t hits, std::uint64_t of) {
  return of == 0 ? Json(nullptr) : Json(static_cast<double>(hits) / static_cast<double>(of));
}

Json p50_p95(std::vector<double>& values) {
  Json j = Json::object();
  j["p50"] = or_null(quantile(values, 0.50));
  j["p95"] = or_null(quantile(values, 0.95));
  return j;
}

// The figures from `pairs` to `length_ratio` over `pairs`.
Json figures(const std::vector<const ScoredPair*>& pairs) {
  std::uint64_t exact = 0;
  std::uint64_t tool_pairs = 0;
  std::uint64_t tool_same = 0;
  std::uint64_t finish_same = 0;
  std::vector<double> chrf;
  std::vector<double> latency;
  std::vector<double> length;
  chrf.reserve(pairs.size());
  for (const ScoredPair* p : pairs) {
    const Comparison& c = p->comparison;
    exact += c.exact ? 1 : 0;
    finish_same += c.finish_same ? 1 : 0;
    // Pairs without a tool-call comparison stay out of the denominator: of 10 pairs, with 4
    // compared and 3 of those the same, the rate is 0.75, not 0.3.
    if (c.tool_calls) {
      ++tool_pairs;
      tool_same += *c.tool_calls == ToolCallAgreement::same ? 1 : 0;
    }
    chrf.push_back(c.chrf);
    if (c.latency_ratio) latency.push_back(*c.latency_ratio);
    if (c.length_ratio) length.push_back(*c.length_ratio);
  }

  const auto n = static_cast<std::uint64_t>(pairs.size());
  Json j = Json::object();
  j["pairs"] = n;
  j["window"] = limits::agreement_window;
  j["exact_rate"] = rate(exact, n);
  if (n == 0) {
    j["exact_rate_ci"] = nullptr;
  } else {
    const auto ci = wilson_interval(exact, n);
    j["exact_rate_ci"] = Json::array({ci[0], ci[1]});
  }
  Json chrf_j = Json::object();
  double sum = 0.0;
  for (double v : chrf) sum += v;
  chrf_j["mean"] = n == 0 ? Json(nullptr) : Json(sum / static_cast<double>(n));
  chrf_j["p10"] = or_null(quantile(chrf, 0.10));
  chrf_j["p50"] = or_null(quantile(chrf, 0.50));
  chrf_j["p90"] = or_null(quantile(chrf, 0.90));
  j["chrf"] = std::move(chrf_j);
  Json tools = Json::object();
  tools["pairs"] = tool_pairs;
  tools["same_rate"] = rate(tool_same, tool_pairs);
  j["tool_calls"] = std::move(tools);
  j["finish_same_rate"] = rate(finish_same, n);
  j["latency_ratio"] = p50_p95(latency);
  j["length_ratio"] = p50_p95(length);
  return j;
}

Json recent_pair(const ScoredPair& p) {
  const Comparison& c = p.comparison;
  Json j = Json::object();
  j["model"] = p.model;
  j["cluster"] = p.cluster ? *p.cluster : std::string(default_cluster);
  j["streaming"] = p.streaming;
  j["exact"] = c.exact;
  j["chrf"] = c.chrf;
  j["tool_calls"] = c.tool_calls ? Json(std::string(name(*c.tool_calls))) : Json(nullptr);
  j["finish_same"] = c.finish_same;
  j["latency_ratio"] = or_null(c.latency_ratio);
  j["length_ratio"] = or_null(c.length_ratio);
  return j;
}

}  // namespace

// Centre and half-width are both divided by 1 + z²/n, so the interval leans towards one half when
// trials are few: 8 of 10 gives about [0.49, 0.94]. The clamps at 0 and 1 only absorb rounding.
// Zero trials would divide by zero, which is why `figures` writes null instead of calling this.
std::array<double, 2> wilson_interval(std::uint64_t successes, std::uint64_t trials) {
  const auto n = static_cast<double>(trials);
  const double p = static_cast<double>(successes) / n;
  const double z2 = z95 * z95;
  const double denominator = 1.0 + z2 / n;
  const double centre = (p + z2 / (2.0 * n)) / denominator;
  const double half = z95 * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n)) / denominator;
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

std::optional<double> quantile(std::vector<double>& values, double q) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For 10, 20, 30, 40 and q = 0.95 the position is 2.85, so the result is 30 + 0.85 · 10 = 38.5.
  const double pos = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(pos));
  // At q = 1, or with a single value, `below` is already the last index; the cap keeps the read
  // inside the vector.
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double frac = pos - static_cast<double>(below);
  return values[below] + (values[above] - values[below]) * frac;
}

void Agreement::add(ScoredPair pair) {
  pair.model = std::string(utf8::cut(pair.model, limits::kept_client_string));
  if (pair.cluster)
    *pair.cluster = std::string(utf8::cut(*pair.cluster, limits::kept_client_string));
  if (window_.size() == limits::agreement_window) window_.pop_front();
  window_.push_back(std::move(pair));
}

Json Agreement::json() const {
  std::vector<const ScoredPair*> all;
  std::map<std::string_view, std::vector<const ScoredPair*>> by_cluster;
  all.reserve(window_.size());
  for (const ScoredPair& p : window_) {
    all.push_back(&p);
    // Pairs with no cluster and pairs whose cluster is literally named "default" share one group.
    by_cluster[p.cluster ? std::string_view(*p.cluster) : default_cluster].push_back(&p);
  }

  Json j = figures(all);
  j["candidate_failed"] = candidate_failed_;
  j["unpaired"] = unpaired_;
  j["unscored"] = unscored_;
  Json clusters = Json::object();
  for (const auto& [cluster, pairs] : by_cluster) clusters[std::string(cluster)] = figures(pairs);
  j["by_cluster"] = std::move(clusters);
  Json recent = Json::array();
  // The inner minimum stops the unsigned subtraction from wrapping while the window holds fewer
  // pairs than the recent limit; the loop then starts at 0.
  const std::size_t first = window_.size() - std::min(window_.size(), limits::agreement_recent);
  for (std::size_t i = first; i < window_.size(); ++i) recent.push_back(recent_pair(window_[i]));
  j["recent"] = std::move(recent);
  return j;
}

std::string Agreement::body() const {
  return json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvo::score
