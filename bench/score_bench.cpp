// What scoring one mirrored pair costs on the scorer's thread: both halves read from their raw
// bytes, paired, compared and added to the figures. Whole answers as the benchmark's mock gives
// them, and streams of 50 frames; the candidate answers alike (the usual case of a healthy
// candidate) or drops a word (chrF has work to do).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "score/scoreboard.hpp"

namespace {

using tarvo::score::PairTicket;
using tarvo::score::RawAnswer;
using tarvo::score::RawHalf;
using tarvo::score::Scoreboard;
using tarvo::score::Side;

std::string whole_body(const std::string& text) {
  return R"({"id":"chatcmpl-mock","object":"chat.completion","model":"bench","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         text +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":80,)"
         R"("total_tokens":330}})";
}

std::string frame(const std::string& piece) {
  return R"({"id":"chatcmpl-mock","object":"chat.completion.chunk","model":"bench","choices":[{)"
         R"("index":0,"delta":{"content":")" +
         piece + R"("}}]})";
}

// An answer of `words` words; with `drop`, its fifth word left out.
std::string words_text(int words, bool drop) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (drop && i == 4) continue;
    if (!text.empty()) text += ' ';
    text += "word" + std::to_string(i % 17);
  }
  return text;
}

RawAnswer raw_answer(bool streamed, int words, bool drop) {
  RawAnswer raw;
  if (!streamed) {
    raw.add_body(whole_body(words_text(words, drop)));
    return raw;
  }
  for (int i = 0; i < words; ++i) {
    if (drop && i == 4) continue;
    raw.add_event(frame("word" + std::to_string(i % 17) + " "));
  }
  raw.add_event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  return raw;
}

// args: streamed (0/1), words, candidate drops a word (0/1)
void BM_ScorePair(benchmark::State& state) {
  const bool streamed = state.range(0) != 0;
  const int words = static_cast<int>(state.range(1));
  const bool drop = state.range(2) != 0;
  const RawAnswer served = raw_answer(streamed, words, false);
  const RawAnswer candidate = raw_answer(streamed, words, drop);
  Scoreboard board;
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto ticket = std::make_shared<PairTicket>(id++, "bench", std::nullopt, streamed);
    board.offer(RawHalf{ticket, Side::served, true, served, std::chrono::milliseconds(2)}, now);
    board.offer(RawHalf{ticket, Side::candidate, true, candidate, std::chrono::milliseconds(3)},
                now);
  }
  benchmark::DoNotOptimize(board.waiting());
}
BENCHMARK(BM_ScorePair)
    ->ArgNames({"stream", "words", "drop"})
    ->Args({0, 1, 0})
    ->Args({0, 80, 0})
    ->Args({0, 80, 1})
    ->Args({1, 50, 0})
    ->Args({1, 50, 1});

}  // namespace

BENCHMARK_MAIN();
