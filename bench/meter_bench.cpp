// Metering cost per stream event: the meter reads only the members it needs while the text is
// validated, against building a whole document for every event (the baseline).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "meter/meter.hpp"

namespace {

const std::string text_event =
    R"({"id":"chatcmpl-9x2Lk","object":"chat.completion.chunk","created":1718000000,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0aa8d3e20b","choices":[{)"
    R"("index":0,"delta":{"content":" token"},"logprobs":null,"finish_reason":null}]})";
const std::string usage_event =
    R"({"id":"chatcmpl-9x2Lk","object":"chat.completion.chunk","created":1718000000,)"
    R"("model":"gpt-4o-mini-2024-07-18","choices":[],"usage":{"prompt_tokens":412,)"
    R"("completion_tokens":500,"total_tokens":912}})";

const std::string& event_text(const benchmark::State& state) {
  return state.range(0) == 0 ? text_event : usage_event;
}

void BM_MeterObserve(benchmark::State& state) {
  const tarvo::sse::Event event = tarvo::sse::Data{event_text(state)};
  tarvo::meter::Meter meter;
  for (auto _ : state) meter.observe(event);
  benchmark::DoNotOptimize(meter.metered());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event_text(state).size()));
}
BENCHMARK(BM_MeterObserve)->ArgName("usage")->Arg(0)->Arg(1);

void BM_ParseDocumentBaseline(benchmark::State& state) {
  const std::string& text = event_text(state);
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(doc.contains("usage"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocumentBaseline)->ArgName("usage")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
