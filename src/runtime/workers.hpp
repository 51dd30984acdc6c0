#pragma once
// The runtime's worker threads: one event loop per thread, so a connection, its outbound
// transfer and anything it spawns stay on one thread and never need a lock to hop.
//
//   Workers workers(Workers::default_count());
//   ... bind sockets, spawn tasks on workers.at(i), background work on workers.background() ...
//   workers.run();   // blocks: runs loop 0 here and the others on their own threads
//
// Besides the workers, one background loop (BackgroundLoop) runs on a thread that the kernel runs
// only when no other thread wants its core (SCHED_IDLE, and nice `background_nice` of
// thread_priority.hpp should that policy be refused): work no client waits for (mirrors) goes
// there, so a worker serving a client always takes the core first, at once, instead of waiting for
// the background work's slice to end.
//
// `stop` may be called from any thread; `run` then returns once every thread has ended.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/background_loop.hpp"

namespace tarvo::runtime {

namespace asio = boost::asio;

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

  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::shared_ptr<BackgroundLoop> background_ = std::make_shared<BackgroundLoop>();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvo::runtime
