/*
 * Tracks open connections in a map and winds them down once begin() is called. Work on a
 * connection is posted to its own executor, while the map and the settled callback sit behind
 * locks. Each event that could finish the drain ends in check_settled(), which runs the callback
 * once accepting has stopped and the map is empty.
 */
#include "http/drain.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

namespace tarvo::http {
namespace {

void close_socket(const std::weak_ptr<asio::ip::tcp::socket>& weak) {
  // The posted task may run after the session has dropped its socket; then there is nothing to
  // close.
  if (auto socket = weak.lock()) {
    boost::system::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }
}

}  // namespace

std::shared_ptr<Drain::Entry> Drain::enter(asio::any_io_executor executor,
                                           std::weak_ptr<asio::ip::tcp::socket> socket) {
  auto entry = std::make_shared<Entry>();
  entry->executor = std::move(executor);
  entry->socket = std::move(socket);
  {
    auto entries = entries_.lock();
    entry->id = ++next_id_;
    entries->emplace(entry->id, entry);
  }
  // A connection accepted just as the drain began is closed like an idle one.
  if (draining()) {
    // The entry is registered before the flag is tested, while begin() sets the flag before it
    // copies the map, so a connection arriving in between is seen by at least one side.
    asio::post(entry->executor, [entry] {
      if (!entry->busy) close_socket(entry->socket);
    });
  }
  return entry;
}

void Drain::leave(const Entry& entry) {
  entries_.lock()->erase(entry.id);
  check_settled();
}

void Drain::request_ended(Entry& entry) {
  entry.busy = false;
  if (draining()) drained_.fetch_add(1);
}

void Drain::accepting_ended() {
  accepting_.store(false);
  check_settled();
}

void Drain::on_settled(std::function<void()> fn) {
  *settled_fn_.lock() = std::move(fn);
  check_settled();
}

void Drain::begin(std::chrono::seconds deadline, const asio::any_io_executor& timer_executor) {
  if (draining_.exchange(true)) return;
  if (on_begin_) on_begin_();
  // Copied so that the lock is not held while posting.
  std::vector<std::shared_ptr<Entry>> open;
  {
    auto entries = entries_.lock();
    open.reserve(entries->size());
    for (const auto& [id, entry] : *entries) open.push_back(entry);
  }
  // Idle connections close at once; a busy one closes itself after its answer.
  for (const auto& entry : open) {
    asio::post(entry->executor, [entry] {
      if (!entry->busy) close_socket(entry->socket);
    });
  }
  if (deadline.count() == 0) {
    cut_all();
  } else {
    auto timer = std::make_shared<asio::steady_timer>(timer_executor, deadline);
    // The handler holds the timer and this object, keeping both alive until the wait ends.
    timer->async_wait([timer, self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->cut_all();
    });
  }
  check_settled();
}

void Drain::cut_all() {
  std::vector<std::shared_ptr<Entry>> open;
  {
    auto entries = entries_.lock();
    for (const auto& [id, entry] : *entries) open.push_back(entry);
  }
  for (const auto& entry : open) {
    asio::post(entry->executor, [entry, self = shared_from_this()] {
      if (entry->busy) {
        // Cleared first, so one request is never counted as cut twice.
        entry->busy = false;
        self->cut_.fetch_add(1);
        if (entry->cut) entry->cut();
      }
      close_socket(entry->socket);
    });
  }
}

void Drain::check_settled() {
  if (!draining() || accepting_.load()) return;
  if (!entries_.lock()->empty()) return;
  if (settled_.load()) return;
  std::function<void()> fn;
  {
    auto settled = settled_fn_.lock();
    if (!*settled) return;  // run by on_settled once it is set
    // Taken out under the lock, so of two threads arriving together only one gets the callback; it
    // then runs unlocked.
    fn = std::move(*settled);
    *settled = nullptr;
  }
  settled_.store(true);
  fn();
}

}  // namespace tarvo::http
