#pragma once
// A program started as a child process with its standard output and error captured, for tests
// that run the real binaries. The child is killed (SIGKILL) when the object goes away.
//
//   ChildProcess gw(TARVO_GATEWAY_BIN, {"--upstream", url, "--no-capture"});
//   ASSERT_TRUE(gw.wait_for_stdout("listening", 10s));
//   auto status = gw.wait_exit(5s);          // nullopt while it still runs

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // `env` entries are set (or, with a nullopt value, removed) in the child's environment.
  // With `stderr_reader_gone`, the child's standard error is a pipe nobody reads any more
  // (its reading end is closed at once), as when a log reader has exited.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::string& working_dir = {}, bool stderr_reader_gone = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the captured standard output contains `text`.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);

  std::string stdout_text() const;
  std::string stderr_text() const;

  // The exit status (128 + signal for a signalled child) once it has ended, and its output is
  // fully read; nullopt if it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  void kill();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string& sink);
  bool wait_for(const std::string& (ChildProcess::*which)() const, const std::string& text,
                std::chrono::milliseconds timeout);
  const std::string& out_ref() const { return out_; }
  const std::string& err_ref() const { return err_; }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_streams_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace tarvo::test
