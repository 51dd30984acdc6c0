// What counting costs an answered request: GatewayMetrics::request_done (a request counter, a
// duration histogram, token counters) and a stream's first_byte, on one thread and on several
// at once (each on its own slot, so they never share a cache line).
#include <benchmark/benchmark.h>

#include <chrono>

#include "gateway/gateway_metrics.hpp"

namespace {

tarvo::gateway::GatewayMetrics& shared_metrics() {
  static tarvo::gateway::GatewayMetrics metrics;
  return metrics;
}

void BM_RequestDone(benchmark::State& state) {
  auto& metrics = shared_metrics();
  const tarvo::meter::Metered metered{tarvo::meter::Reported{120, 40}};
  std::int64_t ms = 0;
  for (auto _ : state) {
    metrics.request_done("incumbent", 200, false, std::chrono::milliseconds(ms++ % 700), &metered);
  }
}
BENCHMARK(BM_RequestDone)->Threads(1)->Threads(2)->Threads(4);

void BM_FirstByte(benchmark::State& state) {
  auto& metrics = shared_metrics();
  std::int64_t us = 0;
  for (auto _ : state) metrics.first_byte("candidate", std::chrono::microseconds(us++ % 90000));
}
BENCHMARK(BM_FirstByte)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
