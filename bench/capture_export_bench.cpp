// `tarvo-captures export` over a large capture log: the whole export (read, open each frame,
// read the record, write its line) as the program runs it, for --format chat and prompts and
// with --dedupe and --holdout, in bytes of log per second. The bar is 100 MB/s on one core for
// chat; measure it pinned to one core:
//
//   taskset -c 1 build/capture_export_bench                  # a 512 MiB log in the temp dir
//   TARVO_EXPORT_BENCH_BYTES=268435456 taskset -c 1 build/capture_export_bench
//
// Records are of a typical chat capture's make (about 3 KiB: a system prompt, a few turns with
// some non-ASCII text, an answer; one in four with tools, one in ten an answer with tool calls),
// written by the store's own serialiser and sealed as the gateway seals them. Lines go to
// /dev/null through a file stream, as with --out /dev/null. The log is written once per run
// and removed afterwards; it is read from the page cache when memory allows.
//
// To time the program itself on the same log, keep the log and its key in a directory:
//
//   TARVO_EXPORT_BENCH_KEEP=/tmp/x build/bench/capture_export_bench --benchmark_filter=none
//   cd /tmp/x
//   time taskset -c 1 $BUILD/tarvo-captures export --key captures.key --out /dev/null captures.log

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/dataset/export_run.hpp"
#include "capture/store/capture.hpp"
#include "capture/store/frame.hpp"

namespace {

using tarvo::capture::Capture;
using tarvo::capture::ExportFormat;
using tarvo::capture::ExportOptions;
using tarvo::capture::Key;

Key bench_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 31 + 5);
  return key;
}

std::uint64_t wanted_bytes() {
  const char* text = std::getenv("TARVO_EXPORT_BENCH_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : (std::uint64_t{512} << 20);
}

std::string words(int seed, std::size_t size) {
  static const std::vector<std::string> vocabulary = {
      "the",    "order",  "arrived", "late",   "and",   "café",  "customer", "asked",
      "refund", "policy", "within",  "thirty", "days",  "naïve", "shipping", "résumé",
      "please", "check",  "status",  "of",     "“this", "one”",  "<EMAIL>",  "tracking"};
  std::string text;
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761U + 1;
  while (text.size() < size) {
    state = state * 1664525U + 1013904223U;
    if (!text.empty()) text += (state >> 28) == 0 ? ".\n" : " ";
    text += vocabulary[(state >> 16) % vocabulary.size()];
  }
  return text;
}

Capture typical(int i) {
  Capture c;
  c.request_id = "req-" + std::to_string(i);
  c.model = i % 3 == 0 ? "gpt-4o-mini" : "gpt-4o";
  c.backend = "incumbent";
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", words(i, 300)}});
  for (int turn = 0; turn < 2; ++turn) {
    messages.push_back({{"role", "user"}, {"content", words(i * 7 + turn, 350)}});
    messages.push_back({{"role", "assistant"}, {"content", words(i * 11 + turn, 450)}});
  }
  messages.push_back({{"role", "user"}, {"content", words(i * 13, 250)}});
  c.messages = std::move(messages);
  c.response = words(i * 17, 800);
  c.prompt_tokens = 700;
  c.completion_tokens = 180;
  c.duration_ms = 900;
  if (i % 4 == 0) {
    c.tools = nlohmann::json::parse(
        R"([{"type":"function","function":{"name":"lookup_order","description":"Finds an order",)"
        R"("parameters":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}}}])");
  }
  if (i % 10 == 0) c.tool_calls = {"lookup_order"};
  if (i % 5 == 0) c.redacted.counts[tarvo::capture::Kind::email] = 1;
  return c;
}

class BigLog {
 public:
  BigLog() {
    if (const char* keep = std::getenv("TARVO_EXPORT_BENCH_KEEP")) {
      kept_ = true;
      dir_ = keep;
      std::filesystem::create_directories(dir_);
      const auto key = bench_key();
      std::ofstream(dir_ / "captures.key", std::ios::binary)
          .write(reinterpret_cast<const char*>(key.data()), key.size());
      std::filesystem::permissions(dir_ / "captures.key", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    } else {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "tarvo-export-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
    }
    path_ = dir_ / "captures.log";
    std::string block;
    for (int i = 0; i < 512; ++i)
      block += *tarvo::capture::seal_frame(bench_key(), typical(i).to_json());
    std::ofstream out(path_, std::ios::binary);
    const std::uint64_t want = wanted_bytes();
    for (std::uint64_t written = 0; written < want; written += block.size()) out << block;
    if (!out.flush()) throw std::runtime_error("cannot write the log");
    size_ = std::filesystem::file_size(path_);
  }
  ~BigLog() {
    std::error_code ec;
    if (!kept_) std::filesystem::remove_all(dir_, ec);
  }
  BigLog(const BigLog&) = delete;
  BigLog& operator=(const BigLog&) = delete;

  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool kept_ = false;
};

BigLog& big_log() {
  static BigLog log;
  return log;
}

void run(benchmark::State& state, ExportOptions options) {
  auto& log = big_log();
  options.logs = {log.path()};
  std::ofstream null_out("/dev/null", std::ios::binary);
  std::ofstream null_holdout("/dev/null", std::ios::binary);
  std::ofstream null_diagnostics("/dev/null");
  tarvo::capture::ExportResult result;
  for (auto _ : state) {
    tarvo::capture::ExportStreams streams{null_out, options.holdout_out ? &null_holdout : nullptr,
                                          null_diagnostics, false};
    result = tarvo::capture::run_export(options, bench_key(), streams);
    if (result.faulty || result.write_failed) state.SkipWithError("the export failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
  state.counters["frames"] = static_cast<double>(result.counts.frames);
  state.counters["lines"] = static_cast<double>(result.counts.lines);
}

void BM_ExportChat(benchmark::State& state) {
  run(state, {});
}

void BM_ExportPrompts(benchmark::State& state) {
  ExportOptions options;
  options.format = ExportFormat::prompts;
  run(state, options);
}

void BM_ExportChatDedupeHoldout(benchmark::State& state) {
  ExportOptions options;
  options.dedupe = true;
  options.holdout_basis_points = 1000;
  options.holdout_out = "/dev/null";
  run(state, options);
}

BENCHMARK(BM_ExportChat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportPrompts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportChatDedupeHoldout)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::getenv("TARVO_EXPORT_BENCH_KEEP") != nullptr) big_log();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
