#pragma once
// What the gateway counts for GET /metrics, on the request path at the cost of a few relaxed
// atomic adds on the counting thread's own cache lines (metrics::Counters), summed on a scrape.
//
//   request_done(backend, status, streaming, duration, metered)   every answered request
//   first_byte(backend, since_start)                              a stream's first piece
//
// Labels are the gateway's own small sets only: backend "incumbent" or "candidate", the HTTP
// status code (100 to 599, others as "other"), streaming "true" or "false", token kind
// "prompt" or "completion". Nothing a client chose becomes a label.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "meter/meter.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"

namespace tarvo::gateway {

class GatewayMetrics {
 public:
  static constexpr std::size_t backends = 2;  // incumbent, candidate
  static constexpr unsigned lowest_code = 100;
  static constexpr std::size_t codes = 501;  // 100 to 599, then "other"

  GatewayMetrics();

  // One answered (or refused by the gateway after routing) request to `backend`.
  void request_done(std::string_view backend, unsigned status, bool streaming,
                    std::chrono::nanoseconds duration, const meter::Metered* metered) noexcept;
  // The first piece of a streamed answer reached the client this long after the request began.
  void first_byte(std::string_view backend, std::chrono::nanoseconds since_start) noexcept;

  // Appends the request, token and stream families.
  void write(metrics::Exposition& out) const;

  static std::size_t backend_index(std::string_view backend) noexcept {
    return backend == "candidate" ? 1 : 0;
  }
  // The label text for a backend's name (static text, whatever the name's storage).
  static std::string_view backend_name(std::string_view backend) noexcept;

 private:
  metrics::Counters requests_;       // [backend][streaming][code]
  metrics::Counters tokens_;         // [backend][prompt, completion]
  metrics::Counters unreported_;     // [backend]
  metrics::Histograms durations_;    // [backend][streaming]
  metrics::Histograms first_bytes_;  // [backend]
};

}  // namespace tarvo::gateway
