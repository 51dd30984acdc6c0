#pragma once
// The host's own figures beside the accelerators: load, memory, and how many CPUs this process
// may use. Each `parse_*` takes a file's text and is pure; each `read_*` reads the live file
// and gives absent values when it cannot. All are short reads of kernel files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::host {

// One-minute load average: the first token of /proc/loadavg.
std::optional<double> parse_loadavg(std::string_view text);
std::optional<double> read_loadavg();

// Total and available memory in MiB (kibibytes from /proc/meminfo, divided by 1024, rounded
// down). Each is absent when its line is missing or its number does not read.
struct Memory {
  std::optional<std::uint64_t> total_mib;
  std::optional<std::uint64_t> available_mib;
  friend bool operator==(const Memory&, const Memory&) = default;
};
Memory parse_meminfo(std::string_view text);
Memory read_meminfo();

// CPUs allowed by the process's affinity mask (sched_getaffinity), or the online count when the
// mask cannot be read; nullopt when neither can.
std::optional<std::uint64_t> affinity_cpus();

// A cgroup v2 cpu.max ("<quota> <period>" or "max <period>") as whole CPUs: quota / period
// rounded down, at least 1. nullopt for "max" (no limit) and for text that does not read.
std::optional<std::uint64_t> parse_cpu_max(std::string_view text);

// The process's cgroup v2 path from /proc/self/cgroup (the "0::<path>" line).
std::optional<std::string> parse_cgroup_path(std::string_view proc_self_cgroup);

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo.
struct CgroupMount {
  std::string root;         // the hierarchy's directory shown at the mount point
  std::string mount_point;  // where it appears in this mount namespace
  friend bool operator==(const CgroupMount&, const CgroupMount&) = default;
};
std::optional<CgroupMount> parse_cgroup2_mount(std::string_view mountinfo);

// The directories to read cpu.max from, innermost first: the process's cgroup directory and
// each parent up to the mount point (inside a cgroup namespace that is the container's own
// cgroup; on the host it is the root, which has no cpu.max). Empty when the process's cgroup
// lies outside the mounted part of the hierarchy.
std::vector<std::string> cgroup_dirs(const CgroupMount& mount, std::string_view cgroup_path);

// The tightest CPU limit of the process's cgroup and its ancestors; nullopt when none is set
// or cgroup v2 is not in use.
std::optional<std::uint64_t> cgroup_cpu_limit();

// The smaller of the two counts; the affinity count alone when there is no limit.
std::optional<std::uint64_t> usable_cpus(std::optional<std::uint64_t> affinity,
                                         std::optional<std::uint64_t> cgroup_limit);
// The live figure: affinity and cgroup quota taken into account.
std::optional<std::uint64_t> usable_cpus();

}  // namespace tarvo::host
