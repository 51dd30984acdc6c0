/*
 * Reads the process's CPU time, memory, descriptors and start time from /proc and the system's
 * limits. read_process_figures passes the text of each file to a parser and converts ticks and
 * pages to seconds and bytes. A step that fails leaves its own figures absent and the others go
 * on, except that the start time needs both /proc/self/stat and /proc/stat.
 */
#include "metrics/process_figures.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::metrics {
namespace {

// The whole text has to be one decimal number: an empty text, "-1", "12x" and a value above 2^64-1
// all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A small kernel file, read whole (its size is not known beforehand).
std::optional<std::string> slurp(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal can interrupt the read before any byte arrives; that is no end of file, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file. Another error ends the loop as well, and the text read so far
    // is returned.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<StatFigures> parse_proc_stat(std::string_view text) {
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself:
  // the fields that follow start after the last ")".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // From "7 (a) b) S 1" the search for the last ")" leaves " S 1", so fields[0] is "S" and
  // fields[1] is "1".
  std::vector<std::string_view> fields;  // fields[0] is field 3 (the state)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    // The line feed counts as a separator, or the last field would carry it and fail to parse as a
    // number.
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    // The last field may run to the end of the text; remove_prefix must not be given npos, so the
    // remaining size is used.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  auto field = [&](std::size_t n) -> std::optional<std::uint64_t> {
    // `n` is the field's number counted from 1 and must be at least 3: field 14 is fields[11]. A
    // list that is too short gives nullopt.
    if (n - 3 >= fields.size()) return std::nullopt;
    return number(fields[n - 3]);
  };
  const auto utime = field(14);
  const auto stime = field(15);
  const auto start = field(22);
  const auto rss = field(24);
  // All four or none: a text that lacks one of them, or holds a non-number there, yields no
  // figures.
  if (!utime || !stime || !start || !rss) return std::nullopt;
  return StatFigures{*utime + *stime, *start, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The space in the prefix keeps longer keys that begin with "btime" from matching; the number
    // starts right after these 6 characters.
    if (line.starts_with("btime ")) return number(line.substr(6));
    // On a last line without a line feed this moves past the size, which ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, and the tick rate is a divisor below, so nothing from this file
  // is used without it.
  if (auto text = slurp("/proc/self/stat"); text && ticks > 0) {
    if (auto stat = parse_proc_stat(*text)) {
      figures.cpu_seconds = static_cast<double>(stat->cpu_ticks) / static_cast<double>(ticks);
      if (page > 0) {
        figures.resident_bytes =
            static_cast<double>(stat->resident_pages) * static_cast<double>(page);
      }
      if (auto proc_stat = slurp("/proc/stat")) {
        if (auto boot = parse_boot_time(*proc_stat)) {
          // A boot time of 1000 and 250 start ticks at 100 ticks per second give 1002.5.
          figures.start_time_seconds = static_cast<double>(*boot) +
                                       static_cast<double>(stat->start_ticks) /
                                           static_cast<double>(ticks);
        }
      }
    }
  }
  std::error_code ec;
  std::size_t fds = 0;
  // With the error_code overloads a failure does not throw; it ends the loop and leaves open_fds
  // absent, not a partial count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) figures.open_fds = static_cast<double>(fds);
  rlimit limit{};
  // An unlimited setting has no number to report, so max_fds stays absent.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return figures;
}

}  // namespace tarvo::metrics
