/*
 * Reads the host's load, memory and usable CPU count from small kernel files and the scheduler's
 * affinity mask. The readers load a file whole and hand its text to parsers that touch nothing
 * else; a failed read or parse becomes an absent value, not an error. The CPU count joins two
 * sources: the affinity mask, and the cgroup quota, found by combining the process's cgroup path
 * with the cgroup2 mount and reading cpu.max in each directory from there upwards. No figure is
 * kept between calls.
 */
#include "host/system_figures.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/limits.hpp"
#include "common/text.hpp"
#include "host/decimal.hpp"

namespace tarvo::host {
namespace {

using text::for_each_line;
using text::nth_token;

// A small kernel file read whole; nullopt when it cannot be opened or read, or is too large.
std::optional<std::string> read_kernel_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // Checked before appending, so the text never outgrows the cap. An oversized file gives
    // nullopt rather than a cut-off text whose last number might be wrong.
    if (text.size() + static_cast<std::size_t>(n) > limits::kernel_file_cap) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The value on the first line that begins with `key`; later lines are not tried.
std::optional<std::uint64_t> meminfo_mib(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::string_view line) {
    // substr clamps on lines shorter than the key. The callers' keys include the colon, so a
    // longer field name cannot match.
    if (!found && line.substr(0, key.size()) == key) found = line;
  });
  if (!found) return std::nullopt;
  const auto kib = read_unsigned<std::uint64_t>(nth_token(*found, 1));
  if (!kib) return std::nullopt;
  return *kib / 1024;
}

// Mountinfo writes space, tab, newline and backslash in paths as \ooo octal escapes.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Four characters must remain, the backslash and three digits, before digit() may index ahead.
    // A backslash without three octal digits is copied as it stands.
    if (s[i] == '\\' && s.size() - i >= 4) {
      const auto digit = [&](std::size_t k) { return s[i + k] >= '0' && s[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        // For \040 this is 0 | 4 << 3 | 0 = 32, a space.
        out +=
            static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits at single spaces (mountinfo's separator), keeping every field.
std::vector<std::string_view> split_spaces(std::string_view line) {
  // The fields are views into the line, valid only while its text lives.
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t sp = line.find(' ');
    fields.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return fields;
    line.remove_prefix(sp + 1);
  }
}

}  // namespace

std::optional<double> parse_loadavg(std::string_view text) {
  return text::read_float(text::first_token(text));
}

std::optional<double> read_loadavg() {
  const auto text = read_kernel_file("/proc/loadavg");
  if (!text) return std::nullopt;
  return parse_loadavg(*text);
}

Memory parse_meminfo(std::string_view text) {
  return {meminfo_mib(text, "MemTotal:"), meminfo_mib(text, "MemAvailable:")};
}

Memory read_meminfo() {
  const auto text = read_kernel_file("/proc/meminfo");
  if (!text) return {};
  return parse_meminfo(*text);
}

std::optional<std::uint64_t> affinity_cpus() {
  // The mask may be larger than cpu_set_t on very large machines: grow until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    // CPU_FREE is a macro, so a lambda wraps it as the deleter.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* p) { CPU_FREE(p); });
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      if (count > 0) return static_cast<std::uint64_t>(count);
      break;
    }
    // EINVAL is how the kernel reports a mask too small for it, so only that is worth a larger
    // try; other errors fall through to the online count.
    if (errno != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_cpu_max(std::string_view text) {
  if (!nth_token(text, 2).empty()) return std::nullopt;
  const std::string_view quota_text = nth_token(text, 0);
  if (quota_text == "max") return std::nullopt;
  const auto quota = read_unsigned<std::uint64_t>(quota_text);
  const auto period = read_unsigned<std::uint64_t>(nth_token(text, 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // "250000 100000" gives 2; "50000 100000" divides to 0 and is raised to 1.
  return std::max<std::uint64_t>(1, *quota / *period);
}

std::optional<std::string> parse_cgroup_path(std::string_view proc_self_cgroup) {
  std::optional<std::string> path;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    if (!path && line.substr(0, 3) == "0::") path = std::string(line.substr(3));
  });
  return path;
}

std::optional<CgroupMount> parse_cgroup2_mount(std::string_view mountinfo) {
  std::optional<CgroupMount> mount;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (mount) return;
    const auto fields = split_spaces(line);
    // id parent major:minor root mount-point options [optional...] - fstype source options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // Six fields before the dash guarantee that fields[3] and fields[4] exist, and one after it
    // that the type does.
    if (dash == fields.end() || dash - fields.begin() < 6 || dash + 1 == fields.end()) return;
    if (*(dash + 1) != "cgroup2") return;
    // Unescaped only after splitting, so a space within a path cannot shift the fields.
    mount = CgroupMount{unescape_octal(fields[3]), unescape_octal(fields[4])};
  });
  return mount;
}

std::vector<std::string> cgroup_dirs(const CgroupMount& mount, std::string_view cgroup_path) {
  std::string_view relative = cgroup_path;
  if (mount.root != "/") {
    const std::string_view root = mount.root;
    // The next character must be a slash or the end: root "/app" must not claim "/app2".
    const bool inside = relative.substr(0, root.size()) == root &&
                        (relative.size() == root.size() || relative[root.size()] == '/');
    if (!inside) return {};
    relative.remove_prefix(root.size());
  }
  std::vector<std::string> dirs;
  for (;;) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    // With "/a/b" left, the passes add the mount point plus "/a/b", then plus "/a", then the bare
    // mount point, where the loop ends.
    dirs.push_back(mount.mount_point + std::string(relative));
    if (relative.empty()) return dirs;
    const std::size_t slash = relative.rfind('/');
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  }
}

std::optional<std::uint64_t> cgroup_cpu_limit() {
  const auto cgroup = read_kernel_file("/proc/self/cgroup");
  const auto mountinfo = read_kernel_file("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  const auto path = parse_cgroup_path(*cgroup);
  const auto mount = parse_cgroup2_mount(*mountinfo);
  if (!path || !mount) return std::nullopt;
  std::optional<std::uint64_t> tightest;
  for (const auto& dir : cgroup_dirs(*mount, *path)) {
    const auto text = read_kernel_file(dir + "/cpu.max");
    // A level without a readable cpu.max is skipped, since its parents may still set a limit.
    if (!text) continue;
    const auto limit = parse_cpu_max(*text);
    // A parent's quota binds everything below it: 4 CPUs here and 2 in the parent give 2.
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  }
  return tightest;
}

std::optional<std::uint64_t> usable_cpus(std::optional<std::uint64_t> affinity,
                                         std::optional<std::uint64_t> cgroup_limit) {
  if (affinity && cgroup_limit) return std::min(*affinity, *cgroup_limit);
  // Either count stands alone when the other is absent.
  return affinity ? affinity : cgroup_limit;
}

std::optional<std::uint64_t> usable_cpus() {
  return usable_cpus(affinity_cpus(), cgroup_cpu_limit());
}

}  // namespace tarvo::host
