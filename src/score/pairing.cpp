/*
 * Keeps the first half of a request until its partner arrives, in a list ordered by arrival with a
 * map from request id to list node. List iterators stay valid while other nodes come and go, which
 * lets the map store them. `offer` completes a pair or stores the half, and removals go through
 * `drop`, which keeps list, map and byte total in step.
 */
#include "score/pairing.hpp"

#include <iterator>
#include <utility>

#include "common/limits.hpp"

namespace tarvo::score {
namespace {

Outcome pair_up(Half served, Half candidate) {
  // The served side is checked first, so two failed halves give NotCompared, not CandidateFailed.
  if (!served.ok) return NotCompared{};
  if (!candidate.ok) return CandidateFailed{};
  return Ready{std::move(served.answer), std::move(candidate.answer)};
}

}  // namespace

std::size_t Pairing::weight(const Half& half) {
  const Answer& a = half.answer;
  std::size_t bytes = sizeof(Entry) + a.text.size();
  if (a.finish_reason) bytes += a.finish_reason->size();
  for (const ToolCall& call : a.tool_calls) {
    bytes += sizeof(ToolCall) + call.name.size() + call.arguments.size();
  }
  return bytes;
}

void Pairing::drop(Order::iterator it) {
  bytes_ -= it->weight;
  // The list node goes last, because its weight and request id are still read here.
  by_request_.erase(it->request);
  order_.erase(it);
}

Pairing::Offered Pairing::offer(std::uint64_t request, Side side, Half half, TimePoint now) {
  Offered result{Waiting{}, 0};
  if (auto found = by_request_.find(request); found != by_request_.end()) {
    const Order::iterator other = found->second;
    if (other->side != side) {
      // Moved out before `drop` destroys the node that holds it.
      Half waiting = std::move(other->half);
      drop(other);
      result.outcome = side == Side::served ? pair_up(std::move(half), std::move(waiting))
                                            : pair_up(std::move(waiting), std::move(half));
      return result;
    }
    drop(other);
    ++result.unpaired;
  }

  // A failed half keeps only the fact that it failed.
  if (!half.ok) half.answer = Answer{};
  const std::size_t w = weight(half);
  // Tested before any eviction, so an oversized half does not push out others in vain.
  if (w > limits::pending_half_bytes) {
    ++result.unpaired;  // could never fit
    return result;
  }
  // This ends at the latest with an empty list, where `bytes_` is 0 and `w` alone fits.
  while (!order_.empty() &&
         (order_.size() >= limits::pending_halves || bytes_ + w > limits::pending_half_bytes)) {
    drop(order_.begin());
    ++result.unpaired;
  }
  order_.push_back(Entry{request, side, std::move(half), now, w});
  by_request_[request] = std::prev(order_.end());
  bytes_ += w;
  return result;
}

std::size_t Pairing::expire(TimePoint now) {
  std::size_t expired = 0;
  while (!order_.empty() && now - order_.front().since > limits::pending_half_wait) {
    drop(order_.begin());
    ++expired;
  }
  return expired;
}

}  // namespace tarvo::score
