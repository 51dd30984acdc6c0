// SSE decoding cost on the streaming path.
//
// BM_DecodeRealisticStream: a chat-completions stream (role chunk, text chunks, usage, [DONE])
// pushed in network-sized pieces, with and without metering every event.
// BM_DecodeBigFrameBytewise: one frame of N bytes pushed one byte at a time. The terminator
// search resumes where it stopped, so bytes/second stays flat as N grows; a search restarted
// from the front on every push would make the total cost grow with N squared.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "meter/meter.hpp"
#include "sse/decoder.hpp"

namespace {

std::string realistic_stream(int text_chunks) {
  std::string s;
  const std::string head = R"(data: {"id":"chatcmpl-9x2Lk","object":"chat.completion.chunk",)"
                           R"("created":1718000000,"model":"gpt-4o-mini-2024-07-18",)"
                           R"("system_fingerprint":"fp_0aa8d3e20b","choices":[{"index":0,)";
  s += head + R"("delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})"
              "\n\n";
  for (int i = 0; i < text_chunks; ++i) {
    s += head + R"("delta":{"content":" token)" + std::to_string(i % 97) +
         R"("},"logprobs":null,"finish_reason":null}]})"
         "\n\n";
  }
  s += head + R"("delta":{},"logprobs":null,"finish_reason":"stop"}]})"
              "\n\n";
  s += R"(data: {"id":"chatcmpl-9x2Lk","object":"chat.completion.chunk","created":1718000000,)"
       R"("model":"gpt-4o-mini-2024-07-18","choices":[],"usage":{"prompt_tokens":412,)"
       R"("completion_tokens":500,"total_tokens":912}})"
       "\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

void BM_DecodeRealisticStream(benchmark::State& state) {
  const std::string stream = realistic_stream(500);
  const auto piece = static_cast<std::size_t>(state.range(0));
  const bool meter_too = state.range(1) != 0;
  std::size_t events = 0;
  for (auto _ : state) {
    tarvo::sse::Decoder decoder;
    tarvo::meter::Meter meter;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      for (const auto& e : decoder.push(std::string_view(stream).substr(at, piece))) {
        if (meter_too) meter.observe(e);
        ++events;
      }
    }
    benchmark::DoNotOptimize(meter.metered());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRealisticStream)
    ->ArgNames({"piece", "meter"})
    ->ArgsProduct({{16, 256, 4096}, {0, 1}});

void BM_DecodeBigFrameBytewise(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string frame = "data: " + std::string(size - 8, 'x') + "\n\n";
  for (auto _ : state) {
    tarvo::sse::Decoder decoder;
    std::size_t events = 0;
    for (char c : frame) events += decoder.push(std::string_view(&c, 1)).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeBigFrameBytewise)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
