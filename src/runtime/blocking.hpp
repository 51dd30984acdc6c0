#pragma once
// Blocking work (file appends, child processes, parsing a large body) never runs on a worker:
// it runs on a pool of threads below the workers' priority, and the task that wants its result
// awaits it without blocking its own loop.
//
//   auto pool = make_blocking_pool(limits::blocking_threads);      // start-up
//   auto task = run_blocking(*pool, [] { return host::probe(); });
//   auto support = co_await std::move(task);
//
// Name the task before awaiting it, as above: g++ 12 destroys a temporary with a destructor
// inside a co_await expression twice.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarvo::runtime {

namespace asio = boost::asio;

// A pool of `threads` threads whose priority is runtime::blocking_nice below the caller's.
std::unique_ptr<asio::thread_pool> make_blocking_pool(std::size_t threads);

// g++ 12 warns that the frame of the pool's task is freed by a mismatched operator delete.
// Asio allocates and frees every awaitable frame with its own pair, and the gateway runs clean
// under valgrind's mismatch checks: the warning is false here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Runs `fn()` on `pool` and resumes the caller on its own executor with the result. What `fn`
// throws is rethrown to the caller; so is the pool shutting down before it ran.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
  using T = std::invoke_result_t<F&>;
  // Task and operation are named first: g++ 12 destroys a temporary with a destructor inside
  // a co_await expression twice.
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<T> { co_return fn(); };
  auto on_pool = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return co_await std::move(on_pool);
}
#pragma GCC diagnostic pop

}  // namespace tarvo::runtime
