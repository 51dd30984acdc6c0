#pragma once
// One round of work shared by every caller that asks while it is in flight: the first caller
// starts it, callers that come while it runs wait for its result, and the first caller after
// it ended starts the next one. Callers may run on different event loops; each resumes on its
// own executor.
//
//   SingleFlight<std::string> rounds;
//   std::optional<std::string> result =
//       co_await rounds.join([&] { return one_round(); }, "engine telemetry round failed");
//   // nullopt when the round ended with an exception (logged with that message)
//
// The round runs as a task of its own on the first caller's executor, so it finishes (and
// every caller gets its result) even when that caller goes away.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/log.hpp"

namespace tarvo::gateway {

namespace asio = boost::asio;

template <class T>
class SingleFlight {
 public:
  // `start()` returns the round's asio::awaitable<T>; it is called only when no round is in
  // flight. `failure` is the log message should the round throw.
  template <class Start>
  asio::awaitable<std::optional<T>> join(Start start, std::string_view failure) {
    std::shared_ptr<Round> round;
    bool leads = false;
    {
      auto current = current_->lock();
      if (!*current) {
        *current = std::make_shared<Round>();
        leads = true;
      }
      round = *current;
    }
    if (leads) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, start(),
                     [current = current_, round, failure](std::exception_ptr e, T value) {
                       {
                         auto in_flight = current->lock();
                         if (*in_flight == round) in_flight->reset();
                       }
                       std::optional<T> result;
                       if (e) {
                         log::escaped(log::Level::warn, "tarvo_gateway", failure, e);
                       } else {
                         result = std::move(value);
                       }
                       finish(*round, std::move(result));
                     });
    }
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
    auto waiting = wait(std::move(round));
    co_return co_await std::move(waiting);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> result) = 0;  // posted to the caller's executor
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(std::optional<T> result) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
  };

  struct RoundState {
    bool done = false;
    std::optional<T> result;
    std::vector<std::unique_ptr<Waiter>> waiters;
  };
  struct Round {
    Guarded<RoundState> state;
  };

  static auto wait(std::shared_ptr<Round> round) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        [round](auto handler) {
          std::unique_ptr<Waiter> waiter =
              std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
          std::optional<T> result;
          {
            auto state = round->state.lock();
            if (!state->done) {
              state->waiters.push_back(std::move(waiter));
              return;
            }
            result = state->result;
          }
          waiter->complete(std::move(result));
        },
        asio::use_awaitable);
  }

  static void finish(Round& round, std::optional<T> result) {
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
      auto state = round.state.lock();
      state->done = true;
      state->result = result;
      waiters.swap(state->waiters);
    }
    for (auto& waiter : waiters) waiter->complete(result);
  }

  // The round in flight, if any; shared with the rounds' completions.
  std::shared_ptr<Guarded<std::shared_ptr<Round>>> current_ =
      std::make_shared<Guarded<std::shared_ptr<Round>>>();
};

}  // namespace tarvo::gateway
