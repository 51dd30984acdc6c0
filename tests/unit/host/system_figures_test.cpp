/*
 * Checks how load average, memory and CPU limits are read from the text of Linux's proc and cgroup
 * files. Most tests are tables that pass literal text to a parser and compare the result, where an
 * empty optional stands for a figure that is absent or malformed. The cgroup tests follow the
 * steps to a CPU quota: find the process's cgroup path, find the cgroup2 mount, list the
 * directories between them, read a limit and combine it with the affinity count. The last test
 * reads the live host and so checks only relations between the values.
 */
#include "host/system_figures.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarvo::host {

// GoogleTest finds this by argument-dependent lookup in the namespace of Memory, so it has to stay
// outside the unnamed namespace below.
void PrintTo(const Memory& m, std::ostream* os) {
  const auto show = [&](const std::optional<std::uint64_t>& v) {
    if (v) {
      *os << *v;
    } else {
      *os << "absent";
    }
  };
  *os << "{total ";
  show(m.total_mib);
  *os << ", available ";
  show(m.available_mib);
  *os << "}";
}

namespace {

TEST(HostFigures, ReadsLoadAverage) {
  struct Case {
    const char* text;
    std::optional<double> load;
  };
  // Only the first field counts, and it must be a number as a whole: "1,5" gives nothing rather
  // than 1. A load of 0.00 is a value, distinct from no value.
  const std::vector<Case> cases = {
      {"7.58 5.88 2.81 5/171 15942\n", 7.58},
      {"0.00 0.01 0.05 1/100 1", 0.0},
      {"  1.5\t2 3", 1.5},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"high 1 2", std::nullopt},
      {"1,5 1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loadavg(c.text), c.load);
  }
}

TEST(HostFigures, ReadsMeminfo) {
  struct Case {
    const char* name;
    std::string text;
    Memory memory;
  };
  // Values in kB are divided by 1024 and rounded down: 24683548 kB gives 24105 MiB. The two
  // figures fail independently, so a bad MemTotal leaves MemAvailable intact. The largest 64-bit
  // value, 2^64 - 1, gives 2^54 - 1; one more is refused rather than wrapped.
  const std::vector<Case> cases = {
      {"typical",
       "MemTotal:       24683548 kB\nMemFree:        21801292 kB\n"
       "MemAvailable:   22512088 kB\n",
       {24105, 21984}},
      {"1023 kB rounds down to 0", "MemTotal: 1023 kB\nMemAvailable: 1024 kB\n", {0, 1}},
      {"no MemAvailable", "MemTotal: 2048 kB\nMemFree: 1024 kB\n", {2, std::nullopt}},
      {"first line wins, later ones are not tried",
       "MemTotal: lots kB\nMemTotal: 2048 kB\nMemAvailable: 1024 kB\n",
       {std::nullopt, 1}},
      {"key must start the line", " MemTotal: 2048 kB\nMemAvailable: 1024 kB\n", {std::nullopt, 1}},
      {"crlf lines", "MemTotal: 2048 kB\r\nMemAvailable: 3072 kB\r\n", {2, 3}},
      {"key glued to the number is one token", "MemTotal:2048 kB\n", {std::nullopt, {}}},
      {"no number", "MemTotal:\nMemAvailable:   \n", {}},
      {"negative", "MemTotal: -2048 kB\n", {}},
      {"largest value", "MemTotal: 18446744073709551615 kB\n", {18014398509481983u, {}}},
      {"beyond 64 bits", "MemTotal: 18446744073709551616 kB\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_meminfo(c.text), c.memory);
  }
}

TEST(HostFigures, ReadsCgroupCpuMax) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> cpus;
  };
  // The text is a quota and a period, and the result is their quotient rounded down but at least
  // 1: 150000 / 100000 gives 1, and 50000 / 100000 gives 1 instead of 0. "max" means no limit, and
  // a period of 0 yields no value rather than a division by zero.
  const std::vector<Case> cases = {
      {"max 100000\n", std::nullopt},
      {"max", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 1},
      {"50000 100000\n", 1},
      {"400000 100000", 4},
      {"100000 0\n", std::nullopt},
      {"100000\n", std::nullopt},
      {"", std::nullopt},
      {"-1 100000", std::nullopt},
      {"1.5 1", std::nullopt},
      {"200000 100000 extra", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cpu_max(c.text), c.cpus);
  }
}

TEST(HostFigures, FindsTheProcessCgroup) {
  EXPECT_EQ(parse_cgroup_path("0::/user.slice/user-1000.slice/session-2.scope\n"),
            "/user.slice/user-1000.slice/session-2.scope");
  // The cgroup v2 entry is the one starting with "0::", wherever it stands; the v1 paths before it
  // are passed over.
  EXPECT_EQ(parse_cgroup_path("12:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/\n"),
            "/");
  EXPECT_EQ(parse_cgroup_path("4:memory:/x\n1:cpu:/\n"), std::nullopt);

  // Both cgroup versions are mounted here, so the filesystem type after the lone "-" has to
  // decide, not the mount point.
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(parse_cgroup2_mount(hybrid), (CgroupMount{"/", "/sys/fs/cgroup/unified"}));
  // The number of optional fields before the "-" varies: two here, none in the hybrid sample. The
  // type therefore cannot be found by counting fields from the start.
  const std::string unified =
      "25 30 0:23 / /proc rw,nosuid shared:14 - proc proc rw\n"
      "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:9 master:2 - cgroup2 cgroup2 "
      "rw,nsdelegate\n";
  EXPECT_EQ(parse_cgroup2_mount(unified), (CgroupMount{"/", "/sys/fs/cgroup"}));
  // mountinfo writes special characters as octal escapes, \040 for a space and \134 for a
  // backslash; both the root and the mount point must be decoded.
  const std::string escaped = "29 23 0:26 /kube\\040pods /mnt/cg\\134x rw - cgroup2 none rw\n";
  EXPECT_EQ(parse_cgroup2_mount(escaped), (CgroupMount{"/kube pods", "/mnt/cg\\x"}));
  // Cutting the text at the last "41 " drops the cgroup2 line and leaves tmpfs and a v1 mount,
  // neither of which may match.
  EXPECT_EQ(parse_cgroup2_mount(hybrid.substr(0, hybrid.rfind("41 "))), std::nullopt);
  EXPECT_EQ(parse_cgroup2_mount("garbage\n- cgroup2\n"), std::nullopt);
}

TEST(HostFigures, WalksFromTheCgroupUpToTheMount) {
  struct Case {
    const char* name;
    CgroupMount mount;
    std::string path;
    std::vector<std::string> dirs;
  };
  // Directories run from the process's own cgroup up to the mount point, which is included. The
  // mount's root is stripped from the path first: /kubepods/pod1/c2 under root /kubepods/pod1
  // becomes /c2. The prefix must end at a path component, so /kubepods/pod10 is not inside
  // /kubepods/pod1 and gives no directories.
  const std::vector<Case> cases = {
      {"host view",
       {"/", "/sys/fs/cgroup"},
       "/system.slice/app.service",
       {"/sys/fs/cgroup/system.slice/app.service", "/sys/fs/cgroup/system.slice",
        "/sys/fs/cgroup"}},
      {"namespace root", {"/", "/sys/fs/cgroup"}, "/", {"/sys/fs/cgroup"}},
      {"bind-mounted subtree",
       {"/kubepods/pod1", "/sys/fs/cgroup"},
       "/kubepods/pod1/c2",
       {"/sys/fs/cgroup/c2", "/sys/fs/cgroup"}},
      {"cgroup outside the mounted subtree",
       {"/kubepods/pod1", "/sys/fs/cgroup"},
       "/kubepods/pod10",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroup_dirs(c.mount, c.path), c.dirs);
  }
}

TEST(HostFigures, CombinesAffinityAndQuota) {
  // The smaller of affinity and quota wins, a missing one leaves the other to decide, and with
  // neither there is no figure.
  EXPECT_EQ(usable_cpus(8, 2), 2u);
  EXPECT_EQ(usable_cpus(2, 8), 2u);
  EXPECT_EQ(usable_cpus(4, std::nullopt), 4u);
  EXPECT_EQ(usable_cpus(std::nullopt, 3), 3u);
  EXPECT_EQ(usable_cpus(std::nullopt, std::nullopt), std::nullopt);
}

TEST(HostFigures, ReadsThisHostsFiles) {
  // Live values vary; what must hold on any Linux host is that they are there and sane.
  const auto load = read_loadavg();
  ASSERT_TRUE(load.has_value());
  EXPECT_GE(*load, 0.0);
  const Memory memory = read_meminfo();
  ASSERT_TRUE(memory.total_mib && memory.available_mib);
  EXPECT_LE(*memory.available_mib, *memory.total_mib);
  const auto affinity = affinity_cpus();
  ASSERT_TRUE(affinity.has_value());
  const auto cpus = usable_cpus();
  ASSERT_TRUE(cpus.has_value());
  EXPECT_GE(*cpus, 1u);
  // A quota can lower the count but never raise it above the CPUs the process may run on.
  EXPECT_LE(*cpus, *affinity);
}

}  // namespace
}  // namespace tarvo::host
