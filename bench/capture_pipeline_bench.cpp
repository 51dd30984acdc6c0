// The capture pipeline: how many captures per second it sustains from hand-over to a frame in
// the log (redaction, sealing and the write, on the blocking pool), what a hand-over costs the
// worker that makes it, and what the pool's work for one capture costs on its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/extract.hpp"
#include "capture/pipeline.hpp"
#include "capture/store/capture_store.hpp"
#include "common/limits.hpp"

namespace {

using tarvo::capture::Capture;
using tarvo::capture::CapturePipeline;
using tarvo::capture::CaptureStore;

// A log in a fresh temporary directory, removed afterwards.
class ScratchLog {
 public:
  ScratchLog() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvo-capture-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    tarvo::capture::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 13);
    store_ = std::make_shared<CaptureStore>(dir_ / "captures.log", key);
    if (!store_->open().ok()) throw std::runtime_error("cannot open the log");
  }
  ~ScratchLog() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchLog(const ScratchLog&) = delete;
  ScratchLog& operator=(const ScratchLog&) = delete;

  [[nodiscard]] const std::shared_ptr<CaptureStore>& store() const { return store_; }
  [[nodiscard]] std::uintmax_t size() const {
    return std::filesystem::file_size(dir_ / "captures.log");
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<CaptureStore> store_;
};

// A typical exchange: a system prompt, a few turns with an e-mail address and a phone number,
// one tool definition, a paragraph of answer; about 2 KB of text.
Capture typical_capture() {
  Capture c;
  c.request_id = "req-0123456789";
  c.model = "gpt-4o-mini";
  c.backend = "incumbent";
  const std::string filler =
      "The quarterly figures were reviewed and the team agreed to revisit the forecast next "
      "week, after the pricing change has been in effect for a full billing cycle. ";
  c.messages = nlohmann::json::array({
      {{"role", "system"}, {"content", "You are a helpful support assistant. " + filler}},
      {{"role", "user"},
       {"content", "Please write to jane.doe@example.com or call +1 415 555 0100. " + filler}},
      {{"role", "assistant"}, {"content", filler + filler}},
      {{"role", "user"}, {"content", "Thanks, and summarise the thread for me. " + filler}},
  });
  c.tools = nlohmann::json::array(
      {{{"type", "function"},
        {"function",
         {{"name", "lookup_order"},
          {"parameters", {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}}}}}}});
  c.response = filler + filler + filler;
  c.prompt_tokens = 412;
  c.completion_tokens = 96;
  c.duration_ms = 830;
  c.tool_calls = {"lookup_order"};
  c.response_format = "text";
  return c;
}

// CPU time of the whole process (every thread), in microseconds.
double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The benchmark's own small exchange: one short question, a one-word answer.
Capture small_capture() {
  Capture c;
  c.request_id = "r";
  c.model = "bench";
  c.backend = "incumbent";
  c.messages = nlohmann::json::array({{{"role", "user"}, {"content", "Say hello."}}});
  c.response = "hello";
  c.prompt_tokens = 10;
  c.completion_tokens = 1;
  return c;
}

// Hands `count` captures to a pipeline on a pool the size of the gateway's, pausing `pace`
// after each one (zero: all at once), and waits until all are written (the log's frame count;
// the pool is joined outside the timing, since a scheduled sync of the log keeps it busy up to
// limits::capture_sync_interval longer). Reports the process's CPU time per capture, which
// includes those syncs.
void run_captures(benchmark::State& state, std::size_t count, std::chrono::microseconds pace) {
  ScratchLog log;
  const Capture capture = state.range(0) == 0 ? small_capture() : typical_capture();
  double cpu = 0;
  std::uint64_t written = log.store()->frames_written();
  for (auto _ : state) {
    boost::asio::thread_pool pool(tarvo::limits::blocking_threads);
    CapturePipeline pipeline(log.store(), pool.get_executor());
    const double before = process_cpu_us();
    for (std::size_t i = 0; i < count; ++i) {
      pipeline.submit(capture);
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
    const std::uint64_t goal = written + count;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.store()->frames_written() < goal && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    written = log.store()->frames_written();
    state.PauseTiming();
    pool.join();
    cpu += process_cpu_us() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["cpu_us_per_capture"] = cpu / static_cast<double>(state.iterations() * count);
}

// Captures handed over one at a time with a pause between them, as a lightly loaded gateway
// does. Argument 0: the small exchange of the load benchmark; 1: a typical one of about 2 KB.
void BM_CapturesTrickled(benchmark::State& state) {
  run_captures(state, 200, std::chrono::microseconds(500));
}
BENCHMARK(BM_CapturesTrickled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Batches of captures handed over at once, each batch written in full before the next: the
// pipeline's sustained rate with its default caps and the gateway's blocking pool size.
void BM_CapturesWritten(benchmark::State& state) {
  run_captures(state, 1000, std::chrono::microseconds(0));
}
BENCHMARK(BM_CapturesWritten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pool's work for one capture without the pipeline around it: redaction, the record and
// its seal, on data already in this core's cache. Argument as above.
void BM_Seal(benchmark::State& state) {
  ScratchLog log;
  const Capture capture = state.range(0) == 0 ? small_capture() : typical_capture();
  for (auto _ : state) {
    Capture copy = capture;
    auto sealed = log.store()->seal(std::move(copy));
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal)->Arg(0)->Arg(1);

// Reading the text and tool calls out of a whole answer (the load benchmark's mock answer).
void BM_AnswerParts(benchmark::State& state) {
  const std::string answer =
      R"({"id":"chatcmpl-mock","object":"chat.completion","model":"bench","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":1,"total_tokens":11}})";
  for (auto _ : state) {
    auto parts = tarvo::capture::body_parts(answer);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerParts);

// What a hand-over costs its caller: the weight estimate, the push and its counters, and a
// post. The pool stays held, so every capture past the first waits; the batch stays under the
// caps.
void BM_HandOver(benchmark::State& state) {
  ScratchLog log;
  const Capture capture = typical_capture();
  constexpr std::size_t batch = 512;
  for (auto _ : state) {
    state.PauseTiming();
    boost::asio::thread_pool pool(1);
    std::promise<void> gate;
    boost::asio::post(pool, [f = gate.get_future()]() mutable { f.wait(); });
    CapturePipeline pipeline(log.store(), pool.get_executor());
    std::vector<Capture> copies(batch, capture);
    state.ResumeTiming();
    for (auto& c : copies) pipeline.submit(std::move(c));
    state.PauseTiming();
    gate.set_value();
    pool.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_HandOver)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
