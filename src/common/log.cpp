#include "common/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/limits.hpp"
#include "common/utf8.hpp"

namespace tarvo::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

struct Logger {
  Options options;
  // The logger this one replaced. Loggers are never freed (another thread may still be writing
  // through an old one); the chain keeps them reachable rather than leaked.
  Logger* replaced = nullptr;
  // The filter's highest level: a check above it is answered without a look at the targets
  // (the checks on the request path, at the default "warn").
  Level most = options.filter.max_level();
};

std::atomic<Logger*> g_logger{nullptr};

Logger& logger() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) {
    // Not initialised (tests, tools): behave as the default filter without colour.
    static Logger fallback{Options{*Filter::parse("warn"), false}, nullptr};
    return fallback;
  }
  return *l;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr std::string_view own_target = "tarvo_gateway::log";

void report_repeats(bool color);
void report_all_repeats(bool color);

// Lines wait here for a writer thread of their own, so that logging never waits on standard
// error: a full pipe to a slow or stalled reader costs lines (counted, and reported as soon as
// there is room again), never a stalled caller. Before `start` and after `stop` lines are
// written directly. Never freed: threads may log while the process ends.
class LineQueue {
 public:
  static LineQueue& instance() {
    static auto* queue = new LineQueue;
    return *queue;
  }

  void start(bool color) {
    std::lock_guard<std::mutex> guard(mutex_);
    color_ = color;
    if (running_ || stopped_) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    std::atexit([] { instance().stop(); });
  }

  void push(std::string line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
      lock.unlock();
      write_direct(line);
      return;
    }
    if (lines_.size() >= limits::log_queue_lines ||
        bytes_ + line.size() > limits::log_queue_bytes) {
      ++dropped_;
      return;
    }
    bytes_ += line.size();
    ++queued_;
    lines_.push_back(std::move(line));
    const bool wake = writer_waiting_;
    writer_waiting_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  // Waits until what was queued before the call is written.
  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return;
    const bool color = color_;
    lock.unlock();
    report_all_repeats(color);  // the counts held so far were emitted before the call too
    lock.lock();
    const std::uint64_t target = queued_;
    if (writer_waiting_) {
      writer_waiting_ = false;
      wake_.notify_one();
    }
    finished_.wait_for(lock, limits::log_exit_flush,
                       [this, target] { return written_ >= target || ended_; });
  }

  // Writes what is queued, ends the writer thread and writes later lines directly. Waits at most
  // limits::log_exit_flush for a writer stuck on a reader that does not read.
  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return;
    const bool color = color_;
    lock.unlock();
    report_all_repeats(color);
    lock.lock();
    stopping_ = true;
    wake_.notify_one();
    const bool done = finished_.wait_for(lock, limits::log_exit_flush, [this] { return ended_; });
    running_ = false;
    stopped_ = true;
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  void run() {
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (lines_.empty() && !stopping_) {
        writer_waiting_ = true;
        wake_.wait_for(lock, std::chrono::seconds(1));
        writer_waiting_ = false;
      }
      batch.swap(lines_);
      bytes_ = 0;
      const std::uint64_t taken = queued_;
      const std::uint64_t dropped = dropped_;
      dropped_ = 0;
      const bool color = color_;
      const bool last = stopping_;
      lock.unlock();
      std::string out;
      for (auto& line : batch) {
        out += line;
        if (out.size() >= 64 * 1024) {
          write_direct(out);
          out.clear();
        }
      }
      write_direct(out);
      batch.clear();
      if (dropped > 0 && logger_enabled(Level::warn)) {
        write_direct(format_line(Level::warn, own_target, "log lines dropped",
                                 {{"count", static_cast<unsigned long long>(dropped)}}, color));
      }
      report_repeats(color);
      lock.lock();
      written_ = taken;
      finished_.notify_all();
      if (last && lines_.empty()) {
        ended_ = true;
        finished_.notify_all();
        return;
      }
    }
  }

  static bool logger_enabled(Level level) { return enabled(level, own_target); }

  void write_direct(std::string_view text) {
    std::lock_guard<std::mutex> guard(direct_mutex_);
    write_all(STDERR_FILENO, text);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;  // a batch was written, or the writer ended
  bool ended_ = false;
  std::uint64_t queued_ = 0;   // lines queued since the start
  std::uint64_t written_ = 0;  // of those, the ones written
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool color_ = false;
  bool running_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  bool writer_waiting_ = false;
  std::thread thread_;
  std::mutex direct_mutex_;  // keeps direct writes whole, and apart from the writer's
};

// Warnings and errors that repeat: each distinct one (level, target, message) is written at most
// limits::log_repeats_per_second times in a second; the rest are counted, and the count is
// written in one line when a later second sees the warning again or, at the latest, about a
// second after its own second ended.
class Repeats {
 public:
  // True when the event is to be written; false when it was counted instead.
  bool admit(Level level, std::string_view target, std::string_view message, bool color) {
    const std::int64_t now = second_now();
    std::vector<std::string> reports;
    bool admitted = true;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Entry* entry = nullptr;
      for (auto& e : entries_) {
        if (e.level == level && e.target == target && e.message == message) {
          entry = &e;
          break;
        }
      }
      if (entry == nullptr) {
        if (entries_.size() >= limits::log_tracked_warnings) {
          report_into(reports, entries_.front(), color);
          entries_.erase(entries_.begin());
        }
        entries_.push_back(Entry{level, std::string(target), std::string(message), now, 0, 0});
        entry = &entries_.back();
      }
      if (entry->second != now) {
        report_into(reports, *entry, color);
        entry->second = now;
        entry->written = 0;
      }
      if (entry->written < limits::log_repeats_per_second) {
        ++entry->written;
      } else {
        ++entry->suppressed;
        admitted = false;
      }
    }
    for (auto& line : reports) LineQueue::instance().push(std::move(line));
    return admitted;
  }

  // Reports every count held, the current second's included (its limit stays used up).
  void report_all(bool color) {
    std::vector<std::string> reports;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& e : entries_) report_into(reports, e, color);
    }
    for (auto& line : reports) LineQueue::instance().push(std::move(line));
  }

  // Reports the counts of seconds that have ended and forgets warnings quiet since then.
  void report_ended(bool color) {
    const std::int64_t now = second_now();
    std::vector<std::string> reports;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& e : entries_) {
        if (e.second < now) report_into(reports, e, color);
      }
      std::erase_if(entries_, [now](const Entry& e) { return e.second + 1 < now; });
    }
    for (auto& line : reports) LineQueue::instance().push(std::move(line));
  }

 private:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
    std::int64_t second;
    std::size_t written;
    std::uint64_t suppressed;
  };

  static std::int64_t second_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
  }

  static void report_into(std::vector<std::string>& out, Entry& e, bool color) {
    if (e.suppressed == 0) return;
    out.push_back(format_line(
        e.level, e.target, "repeated lines not written",
        {{"message", e.message}, {"count", static_cast<unsigned long long>(e.suppressed)}}, color));
    e.suppressed = 0;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

Repeats& repeats() {
  static auto* r = new Repeats;  // never freed, like the queue
  return *r;
}

void report_repeats(bool color) {
  repeats().report_ended(color);
}

void report_all_repeats(bool color) {
  repeats().report_all(color);
}

// Appends `text` so that it stays on one line and cannot pass for anything else: C0 and C1
// controls, DEL, the Unicode line and paragraph separators and bytes that are not UTF-8 are
// escaped (\n, \u{1b}, \u{85}, \x{ff}); inside a quoted value '"' and '\' are escaped too.
void escape_into(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = utf8::sequence_length(text, i);
    if (len == 0) {
      out += fmt::format("\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, len);
    i += len;
    if (len == 1) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (quoting && (c == '"' || c == '\\')) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(seq[1]));  // U+0080-U+009F
    } else if (seq == "\u2028" || seq == "\u2029") {
      out += seq == "\u2028" ? "\\u{2028}" : "\\u{2029}";
    } else {
      out += seq;
    }
  }
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n) {
  value =
      std::isfinite(v) ? fmt::format("{}", v) : (std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf"));
}

std::string Field::quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  escape_into(out, text, /*quoting=*/true);
  out.push_back('"');
  return out;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::string_view rest = directives;
  bool any = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.directives_.push_back({"", *level});
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value != nullptr) {
    if (auto f = parse(value)) return *f;
  }
  return *parse("warn");
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Most specific directive wins; a later directive with the same target overrides an earlier.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool covers =
        d.target.empty() || target == d.target ||
        (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
         target.substr(d.target.size(), 2) == "::");
    if (!covers) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // No directive covers the target: nothing is enabled (as with an unmatched filter).
  if (best == nullptr) return false;
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Level Filter::max_level() const {
  Level m = Level::off;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

void init() {
  Options o;
  o.filter = Filter::from_env_value(std::getenv("TARVO_LOG"));
  const char* nc = std::getenv("NO_COLOR");
  o.color = !(nc != nullptr && nc[0] != '\0');
  init(std::move(o));
}

void init(Options options) {
  const bool color = options.color;
  auto* l = new Logger{std::move(options), nullptr};  // lives until the process ends
  // Concurrent init calls each link the logger they displaced, so none drops off the chain.
  l->replaced = g_logger.exchange(l, std::memory_order_acq_rel);
  LineQueue::instance().start(color);
}

void flush() {
  LineQueue::instance().flush();
}

bool enabled(Level level, std::string_view target) {
  const Logger& l = logger();
  return level <= l.most && l.options.filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  using namespace std::chrono;
  auto t = system_clock::now();
  auto secs = time_point_cast<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);

  // Level names padded to five columns, and their colours; `off` never reaches a line.
  struct Style {
    std::string_view name;
    std::string_view colour;
  };
  static constexpr Style styles[] = {{"TRACE", "\x1b[35m"}, {"ERROR", "\x1b[31m"},
                                     {" WARN", "\x1b[33m"}, {" INFO", "\x1b[32m"},
                                     {"DEBUG", "\x1b[34m"}, {"TRACE", "\x1b[35m"}};
  const auto [name, colour] = styles[static_cast<std::size_t>(level) % std::size(styles)];

  std::string line;
  line.reserve(96 + message.size());
  auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (color) {
    line +=
        fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m ", stamp, colour, name, target);
  } else {
    line += fmt::format("{} {} {}: ", stamp, name, target);
  }
  // The message is the program's own text, but escape control characters all the same.
  escape_into(line, message, /*quoting=*/false);
  for (const auto& f : fields) {
    line.push_back(' ');
    if (color) line += "\x1b[3m";
    line += f.name;
    if (color) line += "\x1b[0m";
    line.push_back('=');
    line += f.value;
  }
  line.push_back('\n');
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Logger& l = logger();
  if (level > l.most || !l.options.filter.enabled(level, target)) return;
  if (level <= Level::warn && !repeats().admit(level, target, message, l.options.color)) return;
  LineQueue::instance().push(format_line(level, target, message, fields, l.options.color));
}

void escaped(Level level, std::string_view target, std::string_view message,
             std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      event(level, target, message, {{"error", e.what()}});
    } catch (...) {
      event(level, target, message, {{"error", "unknown exception"}});
    }
  } catch (...) {
    // Nothing is left to report with.
  }
}

}  // namespace tarvo::log
