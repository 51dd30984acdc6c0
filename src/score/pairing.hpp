#pragma once
// Pairing the two halves of a mirrored request, the served answer and the candidate's, which
// finish in either order.
//
// The scorer calls `offer` once per half as each answer completes (with the request's id, the
// time, and whether it ended with a 2xx status), acts on the outcome, and calls `expire` now and
// then. Only requests that were mirrored are offered, and times never go backwards from one call
// to the next. No lock of its own, no I/O, no clock of its own (times come from the caller). Memory
// is bounded by limits::pending_halves and limits::pending_half_bytes; a half waits at most
// limits::pending_half_wait. Unpaired counts are of halves: a half dropped for room or for age
// counts once, and its partner, if it comes later, waits and counts again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <variant>

#include "score/compare.hpp"

namespace tarvo::score {

enum class Side { served, candidate };

struct Half {
  bool ok = false;  // ended with a 2xx status; a failed half's answer is not looked at
  Answer answer;
};

// The outcomes of `offer`.
struct Waiting {};  // kept until the other half comes
struct Ready {      // both answered 2xx: compare them
  Answer served;
  Answer candidate;
};
struct CandidateFailed {};  // served 2xx, the mirror failed or was not 2xx
struct NotCompared {};      // the served answer was not 2xx: nothing to compare
using Outcome = std::variant<Waiting, Ready, CandidateFailed, NotCompared>;

class Pairing {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Offered {
    Outcome outcome;
    std::size_t unpaired = 0;  // halves dropped to make room for this one (or this one itself)
  };

  // A second half from the same side of one request replaces the first, which counts unpaired.
  Offered offer(std::uint64_t request, Side side, Half half, TimePoint now);

  // Drops the halves that have waited longer than limits::pending_half_wait; how many.
  std::size_t expire(TimePoint now);

  [[nodiscard]] std::size_t waiting() const { return order_.size(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

  // The estimate of memory one waiting half holds.
  static std::size_t weight(const Half& half);

 private:
  struct Entry {
    std::uint64_t request = 0;
    Side side = Side::served;
    Half half;
    TimePoint since;
    std::size_t weight = 0;
  };
  using Order = std::list<Entry>;

  void drop(Order::iterator it);

  Order order_;  // oldest first
  std::unordered_map<std::uint64_t, Order::iterator> by_request_;
  std::size_t bytes_ = 0;
};

}  // namespace tarvo::score
