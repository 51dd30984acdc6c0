#pragma once
// The runtime's worker threads: one event loop per thread, so a connection, its outbound
// transfer and anything it spawns stay on one thread and never need a lock to hop.
//
//   Workers workers(Workers::default_count());
//   ... bind sockets, spawn tasks on workers.at(i), background work on workers.background() ...
//   workers.run();   // blocks: runs loop 0 here and the others on their own threads
//
// Besides the workers, one background loop (BackgroundLoop) runs on a thread that the kernel runs
// only when no other thread wants its core (SCHED_IDLE, and nice `background_nice` should that
// policy be refused): work no client waits for (mirrors) goes there, so a worker serving a
// client always takes the core first, at once, instead of waiting for the background work's
// slice to end.
//
// `stop` may be called from any thread; `run` then returns once every thread has ended.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/background_loop.hpp"

namespace tarvo::proxy {

namespace asio = boost::asio;

// Lowers the calling thread's scheduling priority by `by` nice steps (Linux keeps a nice value
// per thread, and threads it starts inherit it). Failing leaves it as it was,
// which only costs the served path its head start.
void lower_thread_priority(int by) noexcept;

// Puts the calling thread in the kernel's idle scheduling class (SCHED_IDLE): it runs only when
// nothing else is runnable on its core and yields the moment another thread wakes there.
// Failing leaves it as it was.
void run_only_when_idle() noexcept;

class Workers {
 public:
  // One per CPU this process may use (at least one).
  static std::size_t default_count();

  explicit Workers(std::size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  [[nodiscard]] std::size_t size() const { return contexts_.size(); }
  asio::io_context& at(std::size_t i) { return *contexts_[i]; }
  // Shared, so that what posts to it may hold it; it stops and is joined with the workers.
  const std::shared_ptr<BackgroundLoop>& background() const { return background_; }

  // How much lower the background thread's priority is than the workers': the most there is.
  // While the workers keep every core busy, background work gets a small share of a core and
  // mirrors past their in-flight cap are shed (with records), rather than slowing clients.
  static constexpr int background_nice = 19;
  // The blocking pool's threads (capture appends, probes): below the workers, but well above the
  // background loop, since a capture that waits too long is dropped.
  static constexpr int blocking_nice = 10;

  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::shared_ptr<BackgroundLoop> background_ = std::make_shared<BackgroundLoop>();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvo::proxy
