#pragma once
// The process-wide logger: one text line per event on standard error.
//
//   2026-12-15T12:03:22.123456Z  WARN tarvo_gateway::proxy: capture not stored error="disk full"
//
// Call `log::init()` once at start-up (it reads TARVO_LOG and NO_COLOR), then emit events
// with `log::event` or the level helpers. Targets are module paths under "tarvo_gateway".
// String fields are quoted and escaped (control characters, Unicode line separators and bytes
// that are not UTF-8 included), so a value chosen by a client can never forge or break a line;
// numbers and booleans are written bare. Lines from concurrent threads never interleave.
// Lines wait in a bounded queue for the logger's writer thread; when it is full they are dropped
// and counted (WARN "log lines dropped" with the count follows once there is room), and a warning
// repeated more than limits::log_repeats_per_second times in a second is summarised with a count.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// One name=value pair. Construct from a string (quoted) or a number/boolean (bare).
struct Field {
  Field(std::string_view n, std::string_view text) : name(n), value(quote(text)) {}
  Field(std::string_view n, const char* text) : Field(n, std::string_view(text)) {}
  Field(std::string_view n, const std::string& text) : Field(n, std::string_view(text)) {}
  Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
  Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
  // An absent optional is written as `none`; a present one as its value.
  template <class T>
  Field(std::string_view n, const std::optional<T>& v)
      : Field(v ? Field(n, *v) : Field(n, raw_tag{}, "none")) {}

  // A value written exactly as given (already formatted, never client-controlled).
  static Field raw(std::string_view n, std::string_view text) { return {n, raw_tag{}, text}; }

  std::string_view name;
  std::string value;

 private:
  struct raw_tag {};
  Field(std::string_view n, raw_tag, std::string_view text) : name(n), value(text) {}
  static std::string quote(std::string_view text);
};

// A parsed TARVO_LOG filter: directives "level" or "target=level", comma-separated.
// The directive with the longest target that covers an event's target decides; a target
// covers itself and every target below it ("a" covers "a::b", not "ab").
class Filter {
 public:
  // Parses a directive list; nullopt when any part does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter for a TARVO_LOG value (absent or unparsable → "warn").
  static Filter from_env_value(const char* value);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  [[nodiscard]] Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;
};

struct Options {
  Filter filter = *Filter::parse("warn");
  bool color = true;
};

// Installs the process-wide logger. `init()` reads TARVO_LOG and NO_COLOR.
void init();
void init(Options options);

[[nodiscard]] bool enabled(Level level, std::string_view target);

// Writes one event if the filter lets it through.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Waits (at most limits::log_exit_flush) until the lines of events emitted before the call are
// written. Lines are written by a thread of the logger's own (so a stalled reader of standard
// error never blocks the caller); start-up calls this before it prints an error of its own and
// ends, and the process flushes the same way when it ends normally.
void flush();

// Logs what ended a detached task abnormally: `message` with error=<its what()>, or "unknown
// exception". Every detached task's completion ends here. Never throws; nothing for null.
void escaped(Level level, std::string_view target, std::string_view message,
             std::exception_ptr failure) noexcept;

// Formats a line without writing it (used by the writer and by tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}

}  // namespace tarvo::log
