// The probe against small stand-ins for nvidia-smi, put first (and alone) on the search path.
#include "host/probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo::host {
namespace {

namespace fs = std::filesystem;

// The tail of the expected messages for a tool that cannot be run, fails, hangs or prints
// unreadable output. The "reported no devices" messages go without it, since there the tool ran
// and exited with 0.
const std::string hint =
    ". On a machine with no NVIDIA driver this is expected, not a fault \u2014 AMD would need "
    "rocm-smi, which is not implemented rather than guessed at.";

// A fresh directory holding the fake tool, on PATH alone while the object lives.
class FakeTool {
 public:
  FakeTool() {
    std::string pattern = (fs::temp_directory_path() / "tarvo-probe-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and dir_ can be set
    // from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset PATH is kept
    // apart from an empty one so that the destructor can restore either.
    saved_path_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  // A copy would restore PATH and remove the directory a second time.
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;
  ~FakeTool() {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ignored;
    // The overload taking an error_code is used because a destructor must not throw; a directory
    // left behind does not fail the test.
    fs::remove_all(dir_, ignored);
  }

  // Writes nvidia-smi as a shell script with `body` after the #! line.
  void script(const std::string& body, fs::perms mode = fs::perms::owner_all) const {
    const fs::path tool = dir_ / "nvidia-smi";
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is run.
    std::ofstream(tool, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(tool, mode);
  }

  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::optional<std::string> saved_path_;
};

// True when this process has no child left at all, running or defunct.
bool no_children_left() {
  // With WNOHANG, waitpid returns 0 for a running child and a process id for a defunct one, which
  // it also reaps; only -1 with ECHILD means there is none. The check covers the whole process, so
  // a test that starts other children would upset it.
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

Support unavailable(std::string reason) {
  return Unavailable{std::move(reason)};
}

TEST(HostProbe, ReportsAMissingTool) {
  const FakeTool empty;  // nothing on the path
  EXPECT_EQ(probe(), unavailable("nvidia-smi could not be run: No such file or directory" + hint));
}

TEST(HostProbe, ReadsWhatTheToolPrints) {
  const std::string row = "0, NVIDIA A100-SXM4-80GB, 1024, 81920, 37, 45, 71.5";
  // 71.5, like 65.25 and 66.5 below, is exact in binary, so comparing parsed doubles for equality
  // is sound.
  const Device a100{0, "NVIDIA A100-SXM4-80GB", 1024, 81920, 37, 45, 71.5};
  struct Case {
    const char* name;
    std::string script;
    Support support;
  };
  // A row lacking used memory or utilization is dropped, while a missing temperature or power
  // reading just stays empty: of the four [N/A] rows, 0 and 3 remain. In the UTF-8 cases "0, GPU "
  // takes bytes 0 to 6, so the fault is at byte 7. The scripts name sleep, yes and head by full
  // path because PATH holds nothing but the fake tool's directory.
  const std::vector<Case> cases = {
      {"one row", "echo '" + row + "'\n", Available{{a100}}},
      {"takes exactly the two arguments",
       "[ $# -eq 2 ] || exit 3\n"
       "[ \"$1\" = '--query-gpu=index,name,memory.used,memory.total,utilization.gpu,"
       "temperature.gpu,power.draw' ] || exit 4\n"
       "[ \"$2\" = '--format=csv,noheader,nounits' ] || exit 5\n"
       "echo '" +
           row + "'\n",
       Available{{a100}}},
      {"rows with [N/A]",
       "echo '0, NVIDIA H100 80GB HBM3, 70000, 81559, 99, [N/A], [N/A]'\n"
       "echo '1, NVIDIA H100 80GB HBM3, [N/A], 81559, 0, 30, 65.25'\n"
       "echo '2, NVIDIA H100 80GB HBM3, 12, 81559, [N/A], 30, 65.25'\n"
       "echo '3, NVIDIA H100 80GB HBM3, 5, 81559, 0, 31, 66.5'\n",
       Available{{Device{0, "NVIDIA H100 80GB HBM3", 70000, 81559, 99, {}, {}},
                  Device{3, "NVIDIA H100 80GB HBM3", 5, 81559, 0, 31, 66.5}}}},
      {"crlf rows", "printf '0, GPU, 1, 2, 3\\r\\n1, GPU, 4, 5, 6\\r\\n'\n",
       Available{{Device{0, "GPU", 1, 2, 3, {}, {}}, Device{1, "GPU", 4, 5, 6, {}, {}}}}},
      {"standard error is discarded",
       "echo 'warning: persistence mode off' >&2\necho '" + row + "'\n", Available{{a100}}},
      {"exit 9",
       "echo 'NVIDIA-SMI has failed because it could not communicate with the driver'\n"
       "exit 9\n",
       unavailable("nvidia-smi exited with status 9" + hint)},
      {"killed by a signal", "kill -SEGV $$\n",
       unavailable("nvidia-smi exited with signal 11 (SIGSEGV)" + hint)},
      {"no output", "exit 0\n", unavailable("nvidia-smi ran but reported no devices")},
      {"garbage", "echo 'No devices were found'\necho '<html>'\n",
       unavailable("nvidia-smi ran but reported no devices")},
      {"invalid utf-8", "printf '0, GPU \\377, 1, 2, 3\\n'\n",
       unavailable("nvidia-smi produced invalid UTF-8: invalid sequence of 1 byte at byte 7" +
                   hint)},
      {"utf-8 cut off at the end", "printf '0, GPU \\342\\202'\n",
       unavailable("nvidia-smi produced invalid UTF-8: incomplete sequence at byte 7" + hint)},
      {"more output than the pipe holds is drained, then refused",
       "/usr/bin/yes '0, GPU, 1, 2, 3' | /usr/bin/head -c 300000\n",
       unavailable("nvidia-smi output unreadable: more than 65536 bytes" + hint)},
      {"a grandchild holding the output open is not waited for",
       "/bin/sleep 5 &\necho '" + row + "'\n", Available{{a100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no script outlives its case and PATH is restored before
    // the next one.
    const FakeTool tool;
    tool.script(c.script);
    EXPECT_EQ(probe(), c.support);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(HostProbe, ReportsAToolThatCannotBeExecuted) {
  const FakeTool tool;
  // Without an execute bit the exec fails even for root, so the result does not depend on who runs
  // the test.
  tool.script("echo '0, GPU, 1, 2, 3'\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(probe(), unavailable("nvidia-smi could not be run: Permission denied" + hint));
}

TEST(HostProbe, KillsAHungToolAndLeavesNoZombie) {
  struct Case {
    const char* name;
    std::string script;
  };
  // With exec, sleep or yes takes over the shell's process id, so the id noted is that of the hung
  // program itself. The last script can be ended only by a signal it cannot trap, and the row it
  // printed must not turn the timeout into a result.
  const std::vector<Case> cases = {
      {"sleeps", "exec /bin/sleep 60\n"},
      {"floods its output forever", "exec /usr/bin/yes '0, GPU, 1, 2, 3'\n"},
      {"ignores polite signals and prints a row first",
       "trap '' TERM INT HUP\necho '0, GPU, 1, 2, 3'\nwhile :; do /bin/sleep 1; done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeTool tool;
    // The script notes its process id first, so the test can look for it afterwards.
    tool.script("echo $$ > '" + (tool.dir() / "pid").string() + "'\n" + c.script);
    EXPECT_EQ(probe(), unavailable("nvidia-smi did not answer within 2s" + hint));
    EXPECT_TRUE(no_children_left());
    pid_t pid = 0;
    // Read while the tool object still lives, because its destructor removes the directory with
    // this file.
    std::ifstream(tool.dir() / "pid") >> pid;
    // If the file was missing or empty, pid is still 0, and kill(0, 0) would address the test's
    // own process group.
    ASSERT_GT(pid, 0);
    // Reaped, not merely dead: a zombie would still accept signal 0.
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH means that no such process exists; EPERM would also give -1, but for a process that is
    // still there.
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace tarvo::host
