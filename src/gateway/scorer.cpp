#include "gateway/scorer.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "common/guarded.hpp"
#include "common/log.hpp"
#include "runtime/background_loop.hpp"
#include "runtime/blocking.hpp"

namespace tarvo::gateway {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";
}  // namespace

struct Scorer::Core {
  Caps caps;
  std::atomic<std::uint64_t> next_id{0};
  // Halves handed over and not yet read, and the bytes they hold.
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> queued_bytes{0};
  // Halves dropped at the hand-over, not yet added to the board (its lock is the thread's).
  std::atomic<std::uint64_t> dropped{0};
  std::once_flag started;
  std::unique_ptr<runtime::BackgroundLoop> loop;  // from the first half on
  Guarded<score::Scoreboard> board;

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

  // On the scorer's thread.
  void score(score::RawHalf half) {
    auto b = board.lock();
    if (const std::uint64_t n = dropped.exchange(0); n > 0) b->count_unscored(n);
    b->offer(std::move(half), std::chrono::steady_clock::now());
  }
};

Scorer::Scorer() : core_(std::make_unique<Core>()) {}

Scorer::~Scorer() {
  if (core_->loop) {
    core_->loop->stop();
    core_->loop->join();
  }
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
    std::call_once(core.started, [&core] {
      auto loop = std::make_unique<runtime::BackgroundLoop>();
      loop->start();
      core.loop = std::move(loop);
    });
    if (!core.reserve(bytes)) {
      if (!ticket->dropped.exchange(true)) core.dropped.fetch_add(1);
      return;
    }
    reserved = true;
    core.loop->post([&core, bytes, half = std::move(half)](boost::asio::io_context&) mutable {
      core.release(bytes);
      core.score(std::move(half));
    });
  } catch (...) {
    // No thread to score on, or no memory for the hand-over: the pair is not scored.
    if (reserved) core.release(bytes);
    if (!ticket->dropped.exchange(true)) core.dropped.fetch_add(1);
    log::escaped(log::Level::warn, log_target, "scoring hand-over failed",
                 std::current_exception());
  }
}

std::string Scorer::body() {
  auto b = core_->board.lock();
  if (const std::uint64_t n = core_->dropped.exchange(0); n > 0) b->count_unscored(n);
  return b->body(std::chrono::steady_clock::now());
}

asio::awaitable<Response> agreement_figures(Scorer& scorer, asio::thread_pool& pool) {
  auto task = runtime::run_blocking(pool, [&scorer] { return scorer.body(); });
  std::string body = co_await std::move(task);
  co_return Response::text(200, "application/json", std::move(body));
}

}  // namespace tarvo::gateway
