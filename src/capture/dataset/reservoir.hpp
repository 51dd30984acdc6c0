#pragma once
// A uniform sample of N lines out of a stream of unknown length (reservoir sampling), that the
// same seed reproduces exactly on every machine and build.
//
//   Reservoir sample(n, seed);
//   for (each line) sample.offer(line, side);
//   for (auto& kept : sample.take()) ...      // at most n, in the order they were offered
//
// Memory: the n kept lines, never more.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::capture {

// splitmix64: a small generator whose output is fixed by its seed alone.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, bound), bound above 0, without modulo bias.
  std::uint64_t below(std::uint64_t bound);

 private:
  std::uint64_t state_;
};

class Reservoir {
 public:
  struct Kept {
    std::uint64_t index = 0;  // the line's place among all lines offered
    bool holdout = false;
    std::string line;
  };

  Reservoir(std::uint64_t size, std::uint64_t seed);

  // Offers the next line; it may replace a kept one.
  void offer(std::string_view line, bool holdout);
  [[nodiscard]] std::uint64_t offered() const { return offered_; }
  // The kept lines in the order they were offered; the reservoir is empty afterwards.
  std::vector<Kept> take();

 private:
  std::uint64_t size_;
  std::uint64_t offered_ = 0;
  SeededRandom random_;
  std::vector<Kept> kept_;
};

}  // namespace tarvo::capture
