#include "gateway/scorer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/guarded.hpp"
#include "common/handoff_stack.hpp"
#include "common/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/thread_priority.hpp"

namespace tarvo::gateway {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";

// The scorer's thread takes what was handed over this often, rather than being woken for each
// half: a wake-up is a system call on the worker that hands over, and scores may well appear
// this much later. At this pace limits::scoring_queue holds some 50,000 halves a second.
constexpr std::chrono::milliseconds take_interval{20};

// How the thread shows in `ps -L` and /proc (the benchmark counts its CPU apart by this name).
constexpr const char* thread_name = "tarvo-scorer";

struct Handed {
  score::RawHalf half;
  std::size_t bytes = 0;
  Handed* next = nullptr;
};
}  // namespace

struct Scorer::Core {
  Caps caps;
  std::atomic<std::uint64_t> next_id{0};
  // Halves handed over and not yet read, and the bytes they hold.
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> queued_bytes{0};
  // Halves dropped at the hand-over, not yet added to the board (its lock is the thread's).
  std::atomic<std::uint64_t> dropped{0};
  HandoffStack<Handed> handed;
  Guarded<score::Scoreboard> board;

  // The thread (from the first half on) and how it is told to stop; workers never touch these.
  std::once_flag started;
  std::thread thread;
  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  // 1 while the thread sleeps until a half comes (after caps.idle_takes empty takes in a row),
  // rather than waking every take_interval for nothing. The worker whose half finds it set
  // clears it and wakes the thread: one system call when traffic resumes, none while it flows.
  std::atomic<std::uint32_t> parked{0};
  std::atomic<bool> stop_requested{false};  // `stopping` for a parked thread

  // Takes room for a half of `bytes`; false when either cap is reached.
  bool reserve(std::size_t bytes) {
    if (queued.fetch_add(1) >= caps.halves) {
      queued.fetch_sub(1);
      return false;
    }
    if (queued_bytes.fetch_add(bytes) + bytes > caps.bytes) {
      queued_bytes.fetch_sub(bytes);
      queued.fetch_sub(1);
      return false;
    }
    return true;
  }

  void release(std::size_t bytes) {
    queued_bytes.fetch_sub(bytes);
    queued.fetch_sub(1);
  }

  // The scorer's thread: every take_interval, reads and scores what was handed over (in
  // hand-over order), until told to stop.
  void run() {
    runtime::name_this_thread(thread_name);
    runtime::lower_thread_priority(runtime::background_nice);
    runtime::run_only_when_idle();
    std::size_t idle_takes = 0;
    for (;;) {
      if (idle_takes >= caps.idle_takes) {
        park();
        idle_takes = 0;
      }
      {
        std::unique_lock lock(stop_mutex);
        if (stop_signal.wait_for(lock, take_interval, [this] { return stopping; })) {
          return;
        }
      }
      Handed* h = handed.take_all();
      idle_takes = h == nullptr ? idle_takes + 1 : 0;
      while (h != nullptr) {
        std::unique_ptr<Handed> node(h);
        h = h->next;
        release(node->bytes);
        try {
          score(std::move(node->half));
        } catch (...) {
          log::escaped(log::Level::warn, log_target, "scoring failed", std::current_exception());
        }
      }
    }
  }

  // Sleeps until a half is handed over or the scorer stops. Every step is sequentially
  // consistent: a worker that pushed and then saw `parked` clear is seen by the check below.
  void park() {
    parked.store(1);
    if (!handed.empty() || stop_requested.load()) {
      parked.store(0);
      return;
    }
    parked.wait(1);
  }

  // After a push: wakes the thread when it is parked.
  void unpark() noexcept {
    if (parked.load() == 1 && parked.exchange(0) == 1) parked.notify_one();
  }

  // The board, with the halves dropped at the hand-over so far counted on it.
  auto settled_board() {
    auto b = board.lock();
    if (const std::uint64_t n = dropped.exchange(0); n > 0) b->count_unscored(n);
    return b;
  }

  void score(score::RawHalf half) {
    settled_board()->offer(std::move(half), std::chrono::steady_clock::now());
  }
};

Scorer::Scorer() : core_(std::make_unique<Core>()) {}

Scorer::~Scorer() {
  if (!core_->thread.joinable()) return;
  {
    std::lock_guard lock(core_->stop_mutex);
    core_->stopping = true;
  }
  core_->stop_signal.notify_one();
  core_->stop_requested.store(true);
  core_->parked.store(0);
  core_->parked.notify_one();
  core_->thread.join();
}

void Scorer::set_caps(Caps caps) {
  core_->caps = caps;
}

std::shared_ptr<score::PairTicket> Scorer::ticket(std::string model,
                                                  std::optional<std::string> cluster,
                                                  bool streaming) {
  return std::make_shared<score::PairTicket>(core_->next_id.fetch_add(1), std::move(model),
                                             std::move(cluster), streaming);
}

void Scorer::submit(score::RawHalf half) noexcept {
  Core& core = *core_;
  const std::size_t bytes = half.raw.bytes();
  const std::shared_ptr<score::PairTicket> ticket = half.ticket;  // half may be moved from below
  bool reserved = false;
  try {
    std::call_once(core.started, [&core] { core.thread = std::thread([&core] { core.run(); }); });
    if (!core.reserve(bytes)) {
      if (!ticket->dropped.exchange(true)) core.dropped.fetch_add(1);
      return;
    }
    reserved = true;
    core.handed.push(new Handed{std::move(half), bytes});
    core.unpark();
  } catch (...) {
    // No thread to score on, or no memory for the hand-over: the pair is not scored.
    if (reserved) core.release(bytes);
    if (!ticket->dropped.exchange(true)) core.dropped.fetch_add(1);
    log::escaped(log::Level::warn, log_target, "scoring hand-over failed",
                 std::current_exception());
  }
}

std::string Scorer::body() {
  return core_->settled_board()->body(std::chrono::steady_clock::now());
}

asio::awaitable<Response> agreement_figures(Scorer& scorer, asio::thread_pool& pool) {
  auto task = runtime::run_blocking(pool, [&scorer] { return scorer.body(); });
  std::string body = co_await std::move(task);
  co_return Response::text(200, "application/json", std::move(body));
}

}  // namespace tarvo::gateway
