#include "runtime/blocking.hpp"

#include <thread>

#include "runtime/thread_priority.hpp"

namespace tarvo::runtime {

// The pool's threads inherit the priority of the thread that starts them: a short-lived thread
// lowers its own and starts them, so the caller keeps its priority.
std::unique_ptr<asio::thread_pool> make_blocking_pool(std::size_t threads) {
  std::unique_ptr<asio::thread_pool> pool;
  std::thread([&pool, threads] {
    lower_thread_priority(blocking_nice);
    pool = std::make_unique<asio::thread_pool>(threads);
  }).join();
  return pool;
}

}  // namespace tarvo::runtime
