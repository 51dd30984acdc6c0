#pragma once
// A clean stop of the server. The accept loop and every connection consult one Drain:
//
//   auto drain = std::make_shared<Drain>();
//   http::serve(listener, workers, routes, drain);   // returns once the drain has settled
//   ... on the first SIGTERM, from a worker loop:
//   drain->begin(deadline);    // stop accepting; close idle connections; cut the rest at deadline
//
// Once begun: the accept loop closes the listener and ends (new connections are refused), idle
// keep-alive connections are closed, a connection whose request is in flight finishes that
// request (a stream runs to its end) and then closes instead of reading another. At the deadline,
// connections still busy are closed (their requests are counted as cut). `settled` runs once,
// on no particular thread, when no connection is left and the accept loop has ended.
//
// Registration is by a shared Entry per connection; an Entry's socket is touched only on its own
// executor (closing is posted there), so the sessions need no lock of their own.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "common/guarded.hpp"

namespace tarvo::http {

namespace asio = boost::asio;

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  struct Counts {
    std::uint64_t drained = 0;  // requests in flight at the start of the drain that ended
    std::uint64_t cut = 0;      // requests still in flight at the deadline, cut off
  };

  // One connection's registration.
  struct Entry {
    asio::any_io_executor executor;
    std::weak_ptr<asio::ip::tcp::socket> socket;
    bool busy = false;          // a request is in flight (touched on `executor` only)
    std::function<void()> cut;  // stops the request's work when the deadline cuts it
    std::uint64_t id = 0;
  };

  // --- for the server ---
  std::shared_ptr<Entry> enter(asio::any_io_executor executor,
                               std::weak_ptr<asio::ip::tcp::socket> socket);
  void leave(const Entry& entry);
  // A request's head was read / its answer was written: on the entry's executor.
  void request_started(Entry& entry) { entry.busy = true; }
  void request_ended(Entry& entry);
  // The accept loop has ended.
  void accepting_ended();

  [[nodiscard]] bool draining() const { return draining_.load(); }
  // Runs `fn` once when the drain has begun and settled (see above).
  void on_settled(std::function<void()> fn);
  // The listener's close, run by begin() on the listener's executor.
  void on_begin(std::function<void()> fn) { on_begin_ = std::move(fn); }

  // --- for the process ---
  // Starts the drain (a second call does nothing). `timer_executor` runs the deadline.
  void begin(std::chrono::seconds deadline, const asio::any_io_executor& timer_executor);
  [[nodiscard]] Counts counts() const { return {drained_.load(), cut_.load()}; }

 private:
  void cut_all();
  void check_settled();

  std::atomic<bool> draining_{false};
  std::atomic<bool> accepting_{true};
  std::atomic<bool> settled_{false};
  std::atomic<std::uint64_t> drained_{0};
  std::atomic<std::uint64_t> cut_{0};
  std::uint64_t next_id_ = 0;  // under entries_' lock
  Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<Entry>>> entries_;
  Guarded<std::function<void()>> settled_fn_;
  std::function<void()> on_begin_;
};

}  // namespace tarvo::http
