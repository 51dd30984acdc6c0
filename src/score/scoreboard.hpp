#pragma once
// The scoring of mirrored requests, from the raw answers to the figures: each half (the served
// answer or the candidate's) arrives as the bytes that passed, is read into an Answer, waits in
// the pairing for its other half, and a complete pair of 2xx answers is compared and added to the
// agreement figures.
//
//   mirrored only: ticket = make_shared<PairTicket>(id, model, cluster, streaming)
//   as it passes:  RawAnswer raw; raw.add_event(data) ... or raw.add_body(bytes)
//   scorer:        board.offer(RawHalf{ticket, side, ok, std::move(raw), duration}, now)
//   handler:       board.body(now)
//
// A Scoreboard has no lock and no thread of its own: one owner calls it (the gateway's scorer,
// under its lock). Reading and comparing happen in `offer`, never where an answer is relayed.
// Bounded: a RawAnswer keeps at most limits::scored_raw_bytes (past that it is marked too long
// and kept empty); the pairing and the figures have their own caps.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "score/agreement.hpp"
#include "score/compare.hpp"
#include "score/pairing.hpp"

namespace tarvo::score {

// One mirrored request, shared by its two halves.
struct PairTicket {
  PairTicket(std::uint64_t request, std::string request_model,
             std::optional<std::string> request_cluster, bool streamed)
      : id(request),
        model(std::move(request_model)),
        cluster(std::move(request_cluster)),
        streaming(streamed) {}

  const std::uint64_t id;
  const std::string model;
  const std::optional<std::string> cluster;
  const bool streaming;
  // Set when one half never reached the scorer (already counted as unscored): the other half
  // is then let go without a count of its own.
  std::atomic<bool> dropped{false};
  // Set when a half was too long to read: the pair, once complete, counts as unscored.
  std::atomic<bool> too_long{false};
};

// An answer's bytes as they passed, for reading later: a whole body (its pieces joined) or a
// stream's event data in order (the "[DONE]" event left out).
class RawAnswer {
 public:
  void add_body(std::string_view piece);
  void add_event(std::string_view data);

  [[nodiscard]] bool too_long() const { return too_long_; }
  // Bytes held, for the callers' caps.
  [[nodiscard]] std::size_t bytes() const {
    return bytes_.size() + ends_.size() * sizeof(ends_[0]);
  }

  // Reads what was kept; `too_long` is set when the answer outgrew either cap.
  Answer read(bool& too_long) const;

 private:
  bool fits(std::size_t more);

  std::string bytes_;
  std::vector<std::size_t> ends_;  // a stream: where each event's data ends in bytes_
  bool streamed_ = false;
  bool too_long_ = false;
};

struct RawHalf {
  std::shared_ptr<PairTicket> ticket;
  Side side = Side::served;
  bool ok = false;  // 2xx and read to its end
  RawAnswer raw;
  std::chrono::nanoseconds duration{0};
};

class Scoreboard {
 public:
  using TimePoint = Pairing::TimePoint;

  void offer(RawHalf half, TimePoint now);
  // A half that never reached the scorer (its queue was full).
  void count_unscored(std::uint64_t n = 1);
  // The figures as GET /metrics/agreement answers them, after letting go of halves that
  // waited too long.
  std::string body(TimePoint now);

  [[nodiscard]] std::size_t waiting() const { return pairing_.waiting(); }

 private:
  Pairing pairing_;
  Agreement agreement_;
};

}  // namespace tarvo::score
