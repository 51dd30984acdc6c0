/*
 * Runs one event loop per thread, with the caller of `run` serving loop 0, and shuts down by
 * stopping every loop before joining the threads, since a join on a loop still running would not
 * return.
 */
#include "runtime/workers.hpp"

#include <sched.h>

#include <algorithm>

namespace tarvo::runtime {

std::size_t Workers::default_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pinned to 3 CPUs of 16, the process gets 3 workers, not 16.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Workers::Workers(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    // Each loop is run by exactly one thread: the hint lets Asio skip cross-thread scheduling.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without the guard, a loop with nothing queued yet would return from `run` at once.
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

Workers::~Workers() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  background_->join();
}

void Workers::run() {
  background_->start();
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
  contexts_[0]->run();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  background_->join();
}

void Workers::stop() {
  for (auto& c : contexts_) c->stop();
  background_->stop();
}

}  // namespace tarvo::runtime
