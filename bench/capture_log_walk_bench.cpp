// The check a capture log gets when the store opens it: walking the frames by their lengths and
// opening the first and the last, on a large log (2 GiB unless TARVO_WALK_BENCH_BYTES says
// otherwise), beside reading the same file once from start to end, for comparison.
//
//   build/capture_log_walk_bench                              # a 2 GiB log in the temp directory
//   TARVO_WALK_BENCH_BYTES=268435456 build/capture_log_walk_bench
//
// Frames are of a typical capture's size (about 3 KiB). The log is written once per run and
// removed afterwards; both benchmarks read it from the page cache when memory allows.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/store/frame.hpp"
#include "capture/store/tail_repair.hpp"

namespace {

using tarvo::capture::Key;

Key bench_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 29 + 3);
  return key;
}

std::uint64_t wanted_bytes() {
  const char* text = std::getenv("TARVO_WALK_BENCH_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : (std::uint64_t{2} << 30);
}

// One large log, written once for all benchmarks of the run.
class BigLog {
 public:
  BigLog() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvo-walk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ / "captures.log";
    // A few different frames, each about 3 KiB, repeated.
    std::string block;
    for (int i = 0; i < 64; ++i) {
      const std::string record = "{\"request_id\":\"r" + std::to_string(i) + "\",\"messages\":\"" +
                                 std::string(2500 + 37 * i, 'm') + "\"}";
      auto frame = tarvo::capture::seal_frame(bench_key(), record);
      if (!frame) throw std::runtime_error("seal failed");
      block += *frame;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the log");
    const std::uint64_t want = wanted_bytes();
    while (size_ + block.size() <= want) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        ::close(fd);
        throw std::runtime_error("write failed");
      }
      size_ += block.size();
    }
    ::close(fd);
  }
  ~BigLog() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  BigLog(const BigLog&) = delete;
  BigLog& operator=(const BigLog&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

BigLog& big_log() {
  static BigLog log;
  return log;
}

void BM_WalkLog(benchmark::State& state) {
  BigLog& log = big_log();
  const Key key = bench_key();
  for (auto _ : state) {
    const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
    auto walk = tarvo::capture::walk_log(fd, log.path(), key);
    ::close(fd);
    if (!walk || walk->keep != log.size()) state.SkipWithError("the walk did not keep the log");
    benchmark::DoNotOptimize(walk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_WalkLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOnce(benchmark::State& state) {
  BigLog& log = big_log();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ReadOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
