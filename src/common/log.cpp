#include "common/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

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
  std::mutex write_mutex;
  // The logger this one replaced. Loggers are never freed (another thread may still be writing
  // through an old one); the chain keeps them reachable rather than leaked.
  Logger* replaced = nullptr;
};

std::atomic<Logger*> g_logger{nullptr};

Logger& logger() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) {
    // Not initialised (tests, tools): behave as the default filter without colour.
    static Logger fallback{Options{*Filter::parse("warn"), false}, {}, nullptr};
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

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::string_view rest = spec;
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
  auto* l = new Logger{std::move(options), {}, nullptr};  // lives until the process ends
  // Concurrent init calls each link the logger they displaced, so none drops off the chain.
  l->replaced = g_logger.exchange(l, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  return logger().options.filter.enabled(level, target);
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
  if (!l.options.filter.enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields, l.options.color);
  std::lock_guard<std::mutex> guard(l.write_mutex);
  write_all(STDERR_FILENO, line);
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
