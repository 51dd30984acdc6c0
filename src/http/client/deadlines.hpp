#pragma once
// The outbound client's deadlines towards servers, the same for every request of the process:
// start-up sets them once, before the first request (tests set their own between tests).
//
//   connect  name resolution and connecting, each time a connection is opened (redirects too);
//            past it the request fails with a text saying it timed out
//   idle     nothing received from the server for this long while the client waits for it
//            ends the request; time in which the reader leaves received bytes unread does not
//            count. One timer per event loop ticks for all its requests, idle_ticks times per
//            limit (no clock is read per read), so a request ends between the limit and one
//            tick more.
//
// None: no limit (the default). A request's own overall time_limit applies besides.

#include <chrono>
#include <optional>
#include <string>

#include "http/client/outbound.hpp"

namespace tarvo::http {

struct Deadlines {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> idle;
};

void set_deadlines(Deadlines deadlines);
[[nodiscard]] Deadlines deadlines();

inline constexpr int idle_ticks = 4;

// The error of a request whose server sent nothing for `limit`.
inline ClientError idle_timed_out(std::chrono::milliseconds limit) {
  return {ClientError::Kind::failed, "Operation timed out: nothing received for " +
                                         std::to_string(limit.count()) + " milliseconds"};
}

// The error of a connection not made within `limit`.
inline ClientError connect_timed_out(std::chrono::milliseconds limit) {
  return {ClientError::Kind::failed,
          "Connection timed out after " + std::to_string(limit.count()) + " milliseconds"};
}

}  // namespace tarvo::http
