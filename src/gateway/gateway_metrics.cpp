/*
 * Counts answered requests, tokens and timings in flat arrays and writes them out as metric
 * families. Both request_done and first_byte turn labels into an array position, and write walks
 * the same positions back to labels. The index formulas on the two sides must therefore change
 * together, along with the array sizes in the constructor.
 */
#include "gateway/gateway_metrics.hpp"

#include <variant>

namespace tarvo::gateway {
namespace {

// Ordered as backend_index numbers them; swapping the entries would swap the labels on every
// family.
constexpr std::array<std::string_view, GatewayMetrics::backends> backend_names = {"incumbent",
                                                                                  "candidate"};
// Position 0 is "false" and 1 is "true", matching s in request_done.
constexpr std::array<std::string_view, 2> streaming_names = {"false", "true"};
constexpr std::array<std::string_view, 2> token_kinds = {"prompt", "completion"};

// Maps 100 to 599 onto slots 0 to 499 and everything else onto slot 500, so 200 gives 100 and 600
// gives 500. The lower bound is tested first because status is unsigned and would wrap in the
// subtraction.
std::size_t code_index(unsigned status) {
  if (status < GatewayMetrics::lowest_code ||
      status >= GatewayMetrics::lowest_code + GatewayMetrics::codes - 1) {
    return GatewayMetrics::codes - 1;
  }
  return status - GatewayMetrics::lowest_code;
}

}  // namespace

// Any name other than "candidate" yields "incumbent", as backend_index sends it to 0.
std::string_view GatewayMetrics::backend_name(std::string_view backend) noexcept {
  return backend_names[backend_index(backend)];
}

GatewayMetrics::GatewayMetrics()
    : requests_(backends * 2 * codes),
      tokens_(backends * 2),
      unreported_(backends),
      durations_(metrics::latency_bounds, backends * 2),
      first_bytes_(metrics::latency_bounds, backends) {}

void GatewayMetrics::request_done(std::string_view backend, unsigned status, bool streaming,
                                  std::chrono::nanoseconds duration,
                                  const meter::Metered* metered) noexcept {
  const std::size_t b = backend_index(backend);
  const std::size_t s = streaming ? 1 : 0;
  // A streamed 200 from the candidate lands at (1 * 2 + 1) * 501 + 100 = 1603, within the 2004
  // slots.
  requests_.add((b * 2 + s) * codes + code_index(status));
  durations_.observe(b * 2 + s, duration);
  // Without a metered value the request is counted and timed, but it adds neither tokens nor an
  // unreported answer.
  if (metered == nullptr) return;
  if (const auto* reported = std::get_if<meter::Reported>(&metered->form)) {
    // The prompt count takes the even slot and the completion count the odd one, in the order of
    // token_kinds: the candidate's are 2 and 3.
    tokens_.add(b * 2, reported->prompt_tokens);
    tokens_.add(b * 2 + 1, reported->completion_tokens);
  } else {
    unreported_.add(b);
  }
}

void GatewayMetrics::first_byte(std::string_view backend,
                                std::chrono::nanoseconds since_start) noexcept {
  first_bytes_.observe(backend_index(backend), since_start);
}

void GatewayMetrics::write(metrics::Exposition& out) const {
  out.family("tarvo_requests_total", "counter",
             "Chat-completions requests answered, by serving backend, status code and streaming");
  for (std::size_t b = 0; b < backends; ++b) {
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t c = 0; c < codes; ++c) {
        const std::uint64_t n = requests_.sum((b * 2 + s) * codes + c);
        // Skipping zeros also keeps the page short, as there are 2004 combinations in all.
        if (n == 0) continue;  // a code appears once it was answered
        const std::string code =
            c == codes - 1 ? std::string("other") : std::to_string(lowest_code + c);
        out.sample("tarvo_requests_total",
                   {{"backend", backend_names[b]}, {"code", code}, {"streaming", streaming_names[s]}},
                   n);
      }
    }
  }
  out.family("tarvo_request_duration_seconds", "histogram",
             "Time from a request's arrival to the end of its answer");
  for (std::size_t b = 0; b < backends; ++b) {
    for (std::size_t s = 0; s < 2; ++s) {
      out.histogram("tarvo_request_duration_seconds",
                    {{"backend", backend_names[b]}, {"streaming", streaming_names[s]}},
                    durations_.snapshot(b * 2 + s), durations_.bounds());
    }
  }
  out.family("tarvo_stream_first_byte_seconds", "histogram",
             "Time from a streamed request's arrival to the first piece of its answer");
  for (std::size_t b = 0; b < backends; ++b) {
    out.histogram("tarvo_stream_first_byte_seconds", {{"backend", backend_names[b]}},
                  first_bytes_.snapshot(b), first_bytes_.bounds());
  }
  out.family("tarvo_tokens_total", "counter",
             "Tokens in the usage that answers reported, by serving backend and kind");
  for (std::size_t b = 0; b < backends; ++b) {
    for (std::size_t k = 0; k < token_kinds.size(); ++k) {
      out.sample("tarvo_tokens_total", {{"backend", backend_names[b]}, {"kind", token_kinds[k]}},
                 tokens_.sum(b * 2 + k));
    }
  }
  out.family("tarvo_unreported_answers_total", "counter",
             "Answers that reported no token usage, by serving backend");
  for (std::size_t b = 0; b < backends; ++b) {
    out.sample("tarvo_unreported_answers_total", {{"backend", backend_names[b]}},
               unreported_.sum(b));
  }
}

}  // namespace tarvo::gateway
