#pragma once
// One engine's state, read from its metrics text, and the plan contradictions worded from it.
//
//   Snapshot s = parse(body);                      // pure; every unpublished figure is absent
//   Snapshot s = from_body(metrics_url(base), body) // what a scrape makes of a 2xx body
//   auto texts = contradictions(s, Plan{.prefix_caching = ..., .speculative_decoding = ...});
//
// Invariant: a snapshot with `error` set has every number absent.

#include <array>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::telemetry {

struct Snapshot {
  std::optional<double> kv_cache_used;  // fraction 0..1, mean over the engine instances
  std::optional<double> running;
  std::optional<double> waiting;
  std::optional<double> ttft_ms;
  std::optional<double> itl_ms;
  std::optional<double> prompt_tokens;
  std::optional<double> generation_tokens;
  std::optional<double> prefix_hit_rate;
  std::optional<double> queue_ms;
  std::optional<double> prefill_ms;
  std::optional<double> decode_ms;
  std::optional<double> e2e_ms;
  std::optional<double> finished_stop;
  std::optional<double> finished_length;
  std::optional<double> finished_abort;
  std::optional<double> draft_acceptance;
  std::optional<double> kv_reuse_gap_s;
  std::optional<double> lora_adapters;
  std::optional<std::string> error;  // why there are no numbers; absent on success

  // The eighteen numbers with their names (also their JSON keys), in declaration order.
  using NumberField = std::pair<std::string_view, std::optional<double> Snapshot::*>;
  static const std::array<NumberField, 18> number_fields;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reads every number from an exposition text; `error` stays absent. Never fails.
Snapshot parse(std::string_view text);

// A snapshot holding nothing but `error`.
Snapshot failed(std::string error);

// The metrics URL of a backend: every trailing "/" removed, then "/metrics" appended.
std::string metrics_url(std::string_view base_url);

// What a scrape makes of a 2xx answer's body: the parsed snapshot, or an error when none of
// kv_cache_used, running and ttft_ms was published (not vLLM, or its names drifted). The body
// is taken as raw bytes: invalid UTF-8 reads exactly as its lossy decoding (U+FFFD) would.
Snapshot from_body(std::string_view url, std::string_view body);

// A scrape's whole exchange (connect, send, answer, body) must fit in this limit.
inline constexpr std::chrono::milliseconds scrape_time_limit{1500};

// The error texts of a scrape that got no usable body; `failure` is the HTTP client's words.
std::string timeout_error(std::string_view url);  // the limit expired before an answer
std::string unreachable_error(std::string_view url, std::string_view failure);
std::string status_error(std::string_view url, unsigned status, std::string_view reason_phrase);
std::string unreadable_error(std::string_view url, std::string_view failure);

// What the engine was deployed assuming.
struct Plan {
  bool prefix_caching = false;
  bool speculative_decoding = false;
};

// Each assumption of `plan` (and of any deployment) that the snapshot's numbers falsify, worded
// for an operator, in rule order: speculative decoding, prefix reuse, truncation, abandonment,
// admission cap. Comparisons are strict and a NaN never fires a rule.
std::vector<std::string> contradictions(const Snapshot& snapshot, Plan plan);

// The snapshot as a JSON object with all nineteen keys; absent and non-finite numbers are null.
nlohmann::json to_json(const Snapshot& snapshot);

}  // namespace tarvo::telemetry
