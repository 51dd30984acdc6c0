#include "host/probe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/limits.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "host/decimal.hpp"

extern char** environ;

namespace tarvo::host {
namespace {

using namespace std::chrono_literals;

constexpr const char* tool = "nvidia-smi";
constexpr const char* query_argument =
    "--query-gpu=index,name,memory.used,memory.total,utilization.gpu,temperature.gpu,power.draw";
constexpr const char* format_argument = "--format=csv,noheader,nounits";
constexpr auto deadline_after = 2s;
constexpr auto poll_step = 25ms;
// After SIGKILL the child normally dies at once; one stuck in the kernel is left to the reaper.
constexpr auto kill_grace = 500ms;
// Bytes read from the tool's output per polling pass: a default pipe's worth.
constexpr std::size_t pass_budget = 64 * 1024;

std::string os_error(int err) {
  return std::system_category().message(err);
}

// Reaps killed children that did not die within the grace period (a tool stuck in an
// uninterruptible driver call), so no probe thread ever blocks on one and no zombie stays.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive main
    return *reaper;
  }

  void adopt(pid_t pid) {
    {
      const std::lock_guard lock(mutex_);
      pids_.push_back(pid);
      if (!running_) {
        running_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (!pids_.empty()) wake_.wait_for(lock, 100ms);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

// Kills a running child and makes sure it is reaped, now or by the reaper.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + kill_grace;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  Reaper::instance().adopt(pid);
}

// The child's standard output, read as it comes so the child never blocks on a full pipe.
class OutputPipe {
 public:
  explicit OutputPipe(int fd) : fd_(fd) {}
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe() { close(); }

  // Reads what is available without blocking, at most `budget` bytes, so a writer that never
  // stops cannot keep the caller from its deadline. Closes at end of file or on error.
  void drain(std::size_t budget) {
    char buffer[4096];
    while (fd_ >= 0 && budget > 0) {
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, budget));
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        budget -= size;
        if (text_.size() + size > limits::host_probe_output_cap) {
          overflowed_ = true;
          text_ = std::string();
        } else if (!overflowed_) {
          text_.append(buffer, size);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) error_ = errno;
      close();
    }
  }

  // Waits up to `step` for more output (or just sleeps once the pipe is closed).
  void wait(std::chrono::milliseconds step) {
    if (fd_ < 0) {
      std::this_thread::sleep_for(step);
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(step.count()));
  }

  // The whole output, or why it cannot be used.
  Result<std::string, std::string> take() {
    if (error_ != 0) return Err{os_error(error_)};
    if (overflowed_) {
      return Err{fmt::format("more than {} bytes", limits::host_probe_output_cap)};
    }
    return std::move(text_);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string text_;
  bool overflowed_ = false;
  int error_ = 0;
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("signal {} (SIG{})", sig, abbrev) : fmt::format("signal {}", sig);
  }
  return fmt::format("wait status {:#x}", status);
}

std::string describe_utf8_error(const text::Utf8Error& e) {
  if (e.incomplete) return fmt::format("incomplete sequence at byte {}", e.offset);
  return fmt::format("invalid sequence of {} byte{} at byte {}", e.length, e.length == 1 ? "" : "s",
                     e.offset);
}

// Starts the tool with its output on a pipe (close-on-exec, so concurrent probes never hold
// each other's pipes open) and standard error on /dev/null.
Result<pid_t, std::string> spawn_tool(int& read_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{os_error(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(tool), const_cast<char*>(query_argument),
                  const_cast<char*>(format_argument), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, tool, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return Err{os_error(err)};
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  read_fd = fds[0];
  return pid;
}

// Runs the tool to its end; the value is its output, the error the message of the failure.
Result<std::string, std::string> run_tool() {
  int read_fd = -1;
  auto started = spawn_tool(read_fd);
  if (!started) return Err{fmt::format("{} could not be run: {}", tool, started.error())};
  const pid_t pid = *started;
  OutputPipe output(read_fd);
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;

  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err{fmt::format("{} failed: {}", tool, os_error(errno))};
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      return Err{fmt::format("{} did not answer within {}s", tool,
                             std::chrono::seconds(deadline_after).count())};
    }
    output.drain(pass_budget);
    output.wait(poll_step);
  }
  // Everything the tool wrote is in the pipe now. A grandchild that holds the pipe open is not
  // waited for, and one that keeps writing is read only until the output is over its cap.
  output.drain(limits::host_probe_output_cap + 1);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Err{fmt::format("{} exited with {}", tool, describe_status(status))};
  }
  auto text = output.take();
  if (!text) return Err{fmt::format("{} output unreadable: {}", tool, text.error())};
  if (const auto bad = text::check_utf8(*text)) {
    return Err{fmt::format("{} produced invalid UTF-8: {}", tool, describe_utf8_error(*bad))};
  }
  return std::move(*text);
}

std::optional<double> fraction_of(const Device& d) {
  if (d.memory_total_mib == 0) return std::nullopt;
  return static_cast<double>(d.memory_used_mib) / static_cast<double>(d.memory_total_mib);
}

nlohmann::json finite_or_null(std::optional<double> v) {
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

Support probe() {
  auto output = run_tool();
  if (!output) {
    return Unavailable{fmt::format(
        "{}. On a machine with no NVIDIA driver this is expected, not a fault \u2014 AMD would "
        "need rocm-smi, which is not implemented rather than guessed at.",
        output.error())};
  }
  Available found;
  text::for_each_line(*output, [&](std::string_view line) {
    if (auto device = parse_row(line)) found.devices.push_back(std::move(*device));
  });
  if (found.devices.empty()) return Unavailable{"nvidia-smi ran but reported no devices"};
  return found;
}

std::optional<Device> parse_row(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = line.find(',');
    fields.push_back(text::trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (fields.size() < 5) return std::nullopt;
  const auto index = read_unsigned<std::uint32_t>(fields[0]);
  const auto used = read_unsigned<std::uint64_t>(fields[2]);
  const auto total = read_unsigned<std::uint64_t>(fields[3]);
  const auto utilisation = read_unsigned<std::uint32_t>(fields[4]);
  if (!index || !used || !total || !utilisation) return std::nullopt;
  Device d;
  d.index = *index;
  d.name = std::string(fields[1]);
  d.memory_used_mib = *used;
  d.memory_total_mib = *total;
  d.utilisation_pct = *utilisation;
  if (fields.size() > 5) d.temperature_c = read_unsigned<std::uint32_t>(fields[5]);
  if (fields.size() > 6) d.power_w = text::read_float(fields[6]);
  return d;
}

std::optional<double> largest_memory_fraction(const Support& support) {
  const auto* available = std::get_if<Available>(&support);
  if (!available) return std::nullopt;
  std::optional<double> largest;
  for (const auto& device : available->devices) {
    const auto f = fraction_of(device);
    if (f && (!largest || *f > *largest)) largest = f;
  }
  return largest;
}

std::optional<std::string> foreign_memory(const Support& support,
                                          std::optional<double> kv_cache_used) {
  const auto largest = largest_memory_fraction(support);
  if (!largest || !kv_cache_used) return std::nullopt;
  if (!(*largest > 0.85 && *largest - *kv_cache_used > 0.3)) return std::nullopt;
  // The difference is taken between the two percentages, as the operator reads them: 97.5% and
  // 40% make 58%, where the percentage of the raw difference would print 57.
  const double card_pct = *largest * 100.0;
  const double kv_pct = *kv_cache_used * 100.0;
  return fmt::format(
      "the card is at {}% memory but the engine's KV cache is only at {}%. Roughly {}% of the "
      "device is held by another process \u2014 engine telemetry alone cannot show you this.",
      text::format_whole(card_pct), text::format_whole(kv_pct),
      text::format_whole(card_pct - kv_pct));
}

nlohmann::json to_json(const Support& support) {
  if (const auto* unavailable = std::get_if<Unavailable>(&support)) {
    return {{"status", "unavailable"}, {"reason", unavailable->reason}};
  }
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : std::get<Available>(support).devices) {
    devices.push_back({
        {"index", d.index},
        {"name", d.name},
        {"memory_used_mib", d.memory_used_mib},
        {"memory_total_mib", d.memory_total_mib},
        {"utilisation_pct", d.utilisation_pct},
        {"temperature_c",
         d.temperature_c ? nlohmann::json(*d.temperature_c) : nlohmann::json(nullptr)},
        {"power_w", finite_or_null(d.power_w)},
    });
  }
  return {{"status", "available"}, {"devices", std::move(devices)}};
}

}  // namespace tarvo::host
