#include "runtime/background_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "common/log.hpp"
#include "runtime/thread_priority.hpp"

namespace tarvo::runtime {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";
}  // namespace

BackgroundLoop::BackgroundLoop() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  wakeup_ = std::make_unique<asio::posix::stream_descriptor>(*io_, fd);
  wait();
}

BackgroundLoop::~BackgroundLoop() {
  stop();
  join();
  // The descriptor goes before its loop; then the loop, with every task it still holds.
  wakeup_.reset();
  io_.reset();
}

void BackgroundLoop::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([io = io_.get()] {
    lower_thread_priority(background_nice);
    run_only_when_idle();
    io->run();
  });
}

void BackgroundLoop::stop() {
  io_->stop();
}

void BackgroundLoop::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackgroundLoop::push(Node* node) noexcept {
  if (!queue_.push(node)) return;  // the loop has a wake-up coming already
  const std::uint64_t one = 1;
  // Only a full counter (2^64 - 2 wake-ups unread) could refuse this, and then one is pending.
  [[maybe_unused]] const auto written = ::write(wakeup_->native_handle(), &one, sizeof one);
}

void BackgroundLoop::wait() {
  wakeup_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [this](const boost::system::error_code& ec) {
                        if (ec) return;  // the loop is going away
                        drain();
                        wait();
                      });
}

void BackgroundLoop::drain() {
  // Read the counter first: a post that lands after this read writes again, so it is either
  // taken below or wakes the loop once more.
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(wakeup_->native_handle(), &count, sizeof count);
  Node* oldest = queue_.take_all();  // in post order
  while (oldest != nullptr) {
    std::unique_ptr<Node> node(oldest);
    oldest = oldest->next;
    try {
      node->run(*io_);
    } catch (...) {
      log::escaped(log::Level::warn, log_target, "background task failed",
                   std::current_exception());
    }
  }
}

}  // namespace tarvo::runtime
