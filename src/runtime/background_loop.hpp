#pragma once
// The background loop: one thread in the kernel's idle scheduling class running an event loop
// for work no client waits for (mirrors), fed by the workers through a queue that shares no
// lock with them.
//
//   auto loop = std::make_shared<BackgroundLoop>();
//   loop->start();                                           // its thread
//   loop->post([](asio::io_context& io) { /* runs on the loop's thread */ });   // any thread
//   loop->stop();   // any thread: the loop ends soon
//   loop->join();   // waits for the thread; tasks not run by then are dropped
//
// Why no shared lock: a thread that runs only when the cores are otherwise idle can be taken
// off its core at any instant, for as long as the workers keep every core busy. Were it holding
// a mutex that a worker then wanted (an event loop's own queue lock, as posting to another
// io_context takes), the worker would wait on it, and the served path would run at the
// background's priority. A worker posts with one compare-and-swap instead; the post that finds
// the queue empty also writes to an eventfd, which wakes the loop through the kernel, so a
// burst of posts costs one wake-up.
//
// Tasks run in post order, one after another, on the loop's thread; a task that throws is
// logged and the loop goes on.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <thread>
#include <utility>

#include "common/handoff_stack.hpp"

namespace tarvo::runtime {

namespace asio = boost::asio;

class BackgroundLoop {
 public:
  // Opens the eventfd (throws std::system_error when the system has none to give).
  BackgroundLoop();
  ~BackgroundLoop();
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Starts the loop's thread (once), in the idle class (nice `background_nice` if that class is
  // refused).
  void start();
  void stop();
  void join();

  // Queues `task` (callable as task(asio::io_context&)); never blocks. May throw only
  // std::bad_alloc.
  template <class F>
  void post(F&& task) {
    push(new Task<std::decay_t<F>>(std::forward<F>(task)));
  }

 private:
  struct Node {
    virtual ~Node() = default;
    virtual void run(asio::io_context& io) = 0;
    Node* next = nullptr;
  };
  template <class F>
  struct Task final : Node {
    explicit Task(F&& f) : fn(std::move(f)) {}
    explicit Task(const F& f) : fn(f) {}
    void run(asio::io_context& io) override { fn(io); }
    F fn;
  };

  void push(Node* node) noexcept;
  void wait();
  void drain();

  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  std::unique_ptr<asio::posix::stream_descriptor> wakeup_;  // the eventfd
  HandoffStack<Node> queue_;  // tasks not run yet (deleted with the loop)
  std::thread thread_;
};

}  // namespace tarvo::runtime
