/*
 * Turns the text of a vLLM metrics page into a Snapshot, and a Snapshot into operator advice or
 * JSON. from_body() runs parse(), which reads each figure through a Series, and swaps the result
 * for failed() when the key figures are missing. An unpublished figure travels as an empty
 * optional from the small helpers through to the end, so it is never confused with a measured
 * zero. contradictions() therefore tests presence before it compares, and to_json() writes null.
 * The functions share no mutable state; the *_error() functions only word the texts.
 */
#include "telemetry/snapshot.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "telemetry/prometheus.hpp"

namespace tarvo::telemetry {
namespace {

// Converts seconds to milliseconds, 0.25 becoming 250. An absent input stays absent, so a
// histogram that was not published does not show up as 0 ms.
std::optional<double> times_1000(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return *seconds * 1000.0;
}

std::optional<double> share(std::optional<double> part, std::optional<double> whole) {
  // Written as !(whole > 0) rather than whole <= 0 so that a NaN denominator is rejected along
  // with zero and negative ones. 30 of 120 gives 0.25; 0 of 0 gives no value.
  if (!part || !whole || !(*whole > 0)) return std::nullopt;
  return *part / *whole;
}

// Current engines publish the prefix-cache counters with a "_total" suffix; older ones without.
// One pair is used whole, never mixed.
std::optional<double> prefix_hit_rate(const Series& s) {
  auto hits = s.sum("vllm:prefix_cache_hits");
  auto queries = s.sum("vllm:prefix_cache_queries");
  // One missing counter replaces both. A pair that is present with zero queries is kept, and
  // share() then yields no rate.
  if (!hits || !queries) {
    hits = s.sum("vllm:prefix_cache_hits_total");
    queries = s.sum("vllm:prefix_cache_queries_total");
  }
  return share(hits, queries);
}

// Engines that publish the acceptance rate as a gauge are read as they say; current ones only
// count drafted and accepted tokens.
std::optional<double> draft_acceptance(const Series& s) {
  // Tests whether the gauge exists, not its value: a published 0.0 is returned and the counters
  // are not consulted.
  if (auto rate = s.sum("vllm:spec_decode_draft_acceptance_rate")) return rate;
  return share(s.sum("vllm:spec_decode_num_accepted_tokens_total"),
               s.sum("vllm:spec_decode_num_draft_tokens_total"));
}

std::string percent(double fraction) {
  return text::format_whole(fraction * 100.0);
}

}  // namespace

// to_json() walks this table, so a new number in Snapshot stays out of the JSON until it has a row
// here. Raise the array size together with the rows: a spare slot would hold a null member
// pointer, which to_json() would dereference.
const std::array<Snapshot::NumberField, 18> Snapshot::number_fields = {{
    {"kv_cache_used", &Snapshot::kv_cache_used},
    {"running", &Snapshot::running},
    {"waiting", &Snapshot::waiting},
    {"ttft_ms", &Snapshot::ttft_ms},
    {"itl_ms", &Snapshot::itl_ms},
    {"prompt_tokens", &Snapshot::prompt_tokens},
    {"generation_tokens", &Snapshot::generation_tokens},
    {"prefix_hit_rate", &Snapshot::prefix_hit_rate},
    {"queue_ms", &Snapshot::queue_ms},
    {"prefill_ms", &Snapshot::prefill_ms},
    {"decode_ms", &Snapshot::decode_ms},
    {"e2e_ms", &Snapshot::e2e_ms},
    {"finished_stop", &Snapshot::finished_stop},
    {"finished_length", &Snapshot::finished_length},
    {"finished_abort", &Snapshot::finished_abort},
    {"draft_acceptance", &Snapshot::draft_acceptance},
    {"kv_reuse_gap_s", &Snapshot::kv_reuse_gap_s},
    {"lora_adapters", &Snapshot::lora_adapters},
}};

Snapshot parse(std::string_view text) {
  const Series s(text);
  Snapshot snap;
  // A fraction has to be averaged: two instances at 0.4 and 0.6 are 0.5 full, while a sum would
  // claim 1.0. The request counts below add up instead.
  snap.kv_cache_used = s.mean("vllm:kv_cache_usage_perc");
  snap.running = s.sum("vllm:num_requests_running");
  snap.waiting = s.sum("vllm:num_requests_waiting");
  snap.ttft_ms = times_1000(s.histogram_mean("vllm:time_to_first_token_seconds"));
  snap.itl_ms = times_1000(s.histogram_mean("vllm:inter_token_latency_seconds"));
  snap.prompt_tokens = s.sum("vllm:prompt_tokens_total");
  snap.generation_tokens = s.sum("vllm:generation_tokens_total");
  snap.prefix_hit_rate = prefix_hit_rate(s);
  snap.queue_ms = times_1000(s.histogram_mean("vllm:request_queue_time_seconds"));
  snap.prefill_ms = times_1000(s.histogram_mean("vllm:request_prefill_time_seconds"));
  snap.decode_ms = times_1000(s.histogram_mean("vllm:request_decode_time_seconds"));
  snap.e2e_ms = times_1000(s.histogram_mean("vllm:e2e_request_latency_seconds"));
  // These three counts together form the denominator for the truncation and abandonment rules in
  // contradictions().
  snap.finished_stop = s.sum_where("stop");
  snap.finished_length = s.sum_where("length");
  snap.finished_abort = s.sum_where("abort");
  snap.draft_acceptance = draft_acceptance(s);
  // Stays in seconds, unlike the latencies above, as the _s in the field name says.
  snap.kv_reuse_gap_s = s.histogram_mean("vllm:kv_block_reuse_gap_seconds");
  snap.lora_adapters = s.sum("vllm:lora_requests_info");
  return snap;
}

Snapshot failed(std::string error) {
  Snapshot snap;
  snap.error = std::move(error);
  return snap;
}

std::string metrics_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Only trailing slashes have gone by now; a path is kept, so "host/v1//" becomes
  // "host/v1/metrics".
  std::string url(base_url);
  url += "/metrics";
  return url;
}

Snapshot from_body(std::string_view url, std::string_view body) {
  Snapshot snap = parse(body);
  // Presence counts, not value: an idle engine reporting 0 running requests passes, and one of the
  // three figures is enough. Otherwise whatever else was parsed, say prompt_tokens, is dropped,
  // because a snapshot with an error must carry no numbers.
  if (!snap.kv_cache_used && !snap.running && !snap.ttft_ms) {
    return failed(fmt::format(
        "{} responded but published none of the expected series; the engine may not be vLLM, "
        "or the names have drifted",
        url));
  }
  return snap;
}

std::string timeout_error(std::string_view url) {
  // Counting in floating-point seconds keeps the fraction: 1500 ms reads as "1.5s", where whole
  // seconds would lose the half.
  return fmt::format("{} did not answer within {}s", url,
                     std::chrono::duration<double>(scrape_time_limit).count());
}

std::string unreachable_error(std::string_view url, std::string_view failure) {
  return fmt::format("could not reach {}: {}", url, failure);
}

std::string status_error(std::string_view url, unsigned status, std::string_view reason_phrase) {
  return fmt::format("{} returned HTTP {} {}", url, status, reason_phrase);
}

std::string unreadable_error(std::string_view url, std::string_view failure) {
  return fmt::format("could not read {}: {}", url, failure);
}

// The rules are independent, so several can fire for one snapshot, and one from failed() yields an
// empty list. The plan gates only the first two.
std::vector<std::string> contradictions(const Snapshot& s, Plan plan) {
  std::vector<std::string> texts;
  if (plan.speculative_decoding && s.draft_acceptance && *s.draft_acceptance < 0.6) {
    texts.push_back(fmt::format(
        "speculative decoding was enabled on the assumption of idle compute, but only {}% of "
        "drafted tokens are being accepted. Below ~60% the draft pass costs more than it returns "
        "\u2014 turn it off or change the drafter.",
        percent(*s.draft_acceptance)));
  }
  // A measured rate of 0.0 fires, but an engine that has had no queries yet has no rate and stays
  // silent.
  if (plan.prefix_caching && s.prefix_hit_rate && *s.prefix_hit_rate < 0.2) {
    texts.push_back(fmt::format(
        "prefix reuse was configured for, but the hit rate is {}%. Either the prompts share less "
        "than assumed, or blocks are being evicted before they are reused \u2014 the bookkeeping "
        "is being paid for nothing.",
        percent(*s.prefix_hit_rate)));
  }
  // Stays absent until one count is found, so share() gives nothing when none was published.
  // Missing reasons count as zero: stop 90 and length 10 without abort make 100.
  std::optional<double> finished;
  for (const auto& count : {s.finished_stop, s.finished_length, s.finished_abort}) {
    if (count) finished = finished.value_or(0.0) + *count;
  }
  // With 10 of 100 finished at the limit the share is 0.10, above 0.05, and the text says 10%.
  // Exactly 5 of 100 stays silent.
  if (const auto truncated = share(s.finished_length, finished); truncated && *truncated > 0.05) {
    texts.push_back(fmt::format(
        "{}% of completions are stopping at the token limit rather than finishing. That reads as "
        "a quality problem and is almost always max_tokens set too low.",
        percent(*truncated)));
  }
  // Aborted requests are part of the denominator too: 3 aborts among 100 finished give 0.03, above
  // 0.02.
  if (const auto abandoned = share(s.finished_abort, finished); abandoned && *abandoned > 0.02) {
    texts.push_back(fmt::format(
        "{}% of requests were abandoned by the client. People are giving up before the answer "
        "arrives, which no quality metric will show you.",
        percent(*abandoned)));
  }
  // Both halves are needed, since a queue in front of a nearly full cache points to capacity
  // rather than the cap. A 120 ms wait at 0.4 usage fires; the same wait at 0.8 does not.
  if (s.queue_ms && *s.queue_ms > 50 && s.kv_cache_used && *s.kv_cache_used < 0.75) {
    texts.push_back(fmt::format(
        "requests wait {}ms before starting while the KV cache sits at {}%. The concurrency cap "
        "is the limit, not the hardware \u2014 that is a knob, not a purchase.",
        text::format_whole(*s.queue_ms), percent(*s.kv_cache_used)));
  }
  return texts;
}

nlohmann::json to_json(const Snapshot& snapshot) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, member] : Snapshot::number_fields) {
    const auto& value = snapshot.*member;
    // Non-finite values become null here because JSON has no NaN or infinity; the object in memory
    // then already agrees with its serialised text.
    out[std::string(name)] =
        value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  // The key is written on success as well, so readers check it for null rather than for being
  // there.
  out["error"] = snapshot.error ? nlohmann::json(*snapshot.error) : nlohmann::json(nullptr);
  return out;
}

}  // namespace tarvo::telemetry
