/*
 * Runs a program through fork and execv and collects its standard output and error through two
 * pipes. A reader thread on each pipe that is read appends to a string under one mutex and signals
 * a condition variable, on which the waiting calls sleep. A count of open streams tells them when
 * no more output can come. Once the child is reaped its status is stored, and later calls go by
 * that instead of the pid.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarvo::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& working_dir, bool stderr_reader_gone) {
  int out[2];
  int err[2];
  // Close-on-exec drops the four pipe descriptors at execv; the dup2 copies on 1 and 2 don't carry
  // the flag, so they survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means the
    // directory change failed, 127 that execv did.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, its reader would never see end of file.
  close(out[1]);
  close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
  if (stderr_reader_gone) {
    close(err[0]);
    // No pump will count this stream down, and the stdout reader may already be running, hence the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    --open_streams_;
  } else {
    err_reader_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
  }
}

ChildProcess::~ChildProcess() {
  // Killing comes first: the readers block until the write ends close.
  kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::pump(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    sink.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

// `which` returns a reference without locking, because the mutex is already held here. The wait
// also ends once both streams have closed, so the text is searched for again.
bool ChildProcess::wait_for(const std::string& (ChildProcess::*which)() const,
                            const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return (this->*which)().find(text) != std::string::npos || open_streams_ == 0;
  }) && (this->*which)().find(text) != std::string::npos;
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&ChildProcess::out_ref, text, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&ChildProcess::err_ref, text, timeout);
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The pipes close with the child: wait until everything it wrote has been read.
      std::unique_lock<std::mutex> lock(mutex_);
      // Bounded, since a descendant of the child may still hold the pipes open.
      changed_.wait_for(lock, 5s, [&] { return open_streams_ == 0; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void ChildProcess::kill() {
  // A reaped pid may belong to another process, and kill with -1 would signal many.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

}  // namespace tarvo::test
