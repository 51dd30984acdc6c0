/*
 * Turns raw answer bytes into agreement figures. A RawAnswer gathers the bytes cheaply, and
 * parsing waits until `offer`, which reads the half, hands it to the pairing and counts the
 * outcome. The two halves share a ticket, whose flags carry what one half learned over to the
 * other.
 */
#include "score/scoreboard.hpp"

#include <utility>
#include <variant>

#include "common/limits.hpp"
#include "score/answer_reader.hpp"

namespace tarvo::score {

bool RawAnswer::fits(std::size_t more) {
  if (too_long_) return false;
  // `bytes_` never exceeds the cap, so the subtraction cannot wrap, while adding `more` to the
  // size could. With a cap of 10 and 8 held, 3 more is refused and 2 fits.
  if (more > limits::scored_raw_bytes - bytes_.size()) {
    too_long_ = true;
    // Swapping with a temporary gives the memory back, where `clear` may keep the capacity.
    std::string().swap(bytes_);
    std::vector<std::size_t>().swap(ends_);
    return false;
  }
  return true;
}

void RawAnswer::add_body(std::string_view piece) {
  if (fits(piece.size())) bytes_ += piece;
}

void RawAnswer::add_event(std::string_view data) {
  streamed_ = true;
  if (!fits(data.size())) return;
  bytes_ += data;
  ends_.push_back(bytes_.size());
}

Answer RawAnswer::read(bool& too_long) const {
  AnswerReader reader;
  if (streamed_) {
    std::size_t begin = 0;
    // Ends of 3 and 7 give the events [0, 3) and [3, 7).
    for (std::size_t end : ends_) {
      reader.read_event(std::string_view(bytes_).substr(begin, end - begin));
      begin = end;
    }
  } else if (!bytes_.empty()) {
    reader.read_body(bytes_);
  }
  too_long = too_long_ || reader.too_long();
  return reader.take();
}

void Scoreboard::offer(RawHalf half, TimePoint now) {
  // Expiry runs before pairing, so a half that waited too long cannot pair with this one.
  agreement_.count_unpaired(pairing_.expire(now));
  PairTicket& ticket = *half.ticket;
  if (ticket.dropped.load()) return;  // its other half was counted as unscored already

  Half read;
  read.ok = half.ok;
  if (half.ok) {
    bool too_long = false;
    read.answer = half.raw.read(too_long);
    // Kept on the ticket because the partner may arrive much later, and the pairing does not carry
    // this flag.
    if (too_long) ticket.too_long.store(true);
  }
  read.answer.duration = half.duration;
  half.raw = RawAnswer();  // the bytes are not needed past here

  Pairing::Offered offered = pairing_.offer(ticket.id, half.side, std::move(read), now);
  agreement_.count_unpaired(offered.unpaired);
  if (std::holds_alternative<CandidateFailed>(offered.outcome)) {
    agreement_.count_candidate_failed();
  } else if (auto* ready = std::get_if<Ready>(&offered.outcome)) {
    if (ticket.too_long.load()) {
      agreement_.count_unscored();
      return;
    }
    agreement_.add(ScoredPair{ticket.model, ticket.cluster, ticket.streaming,
                              compare(ready->served, ready->candidate)});
  }
}

void Scoreboard::count_unscored(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) agreement_.count_unscored();
}

std::string Scoreboard::body(TimePoint now) {
  agreement_.count_unpaired(pairing_.expire(now));
  return agreement_.body();
}

}  // namespace tarvo::score
