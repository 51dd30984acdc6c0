/*
 * Checks the logger in three stages: the filter that decides by level and target, the exact text
 * of a formatted line, and the writer that puts lines on standard error. The filter and line tests
 * work on values returned by Filter and format_line. The later tests install a logger for the
 * whole process with init, redirect standard error, send events and read the text back. They end
 * by calling init with default Options, so that the next test does not inherit their filter or
 * colour setting. The writer tests compare sums of lines and counts, because how many lines get
 * through depends on timing.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "common/limits.hpp"

namespace tarvo::log {
namespace {

// Sample targets. The third lies two levels below tarvo_gateway, so directives for tarvo_gateway
// and for tarvo_gateway::capture both cover it.
constexpr std::string_view proxy = "tarvo_gateway::proxy";
constexpr std::string_view control = "tarvo_gateway::control";
constexpr std::string_view redact = "tarvo_gateway::capture::redact";

// One question to a filter with its expected answer. The target is only a view, so its text must
// outlive the probe, as the literals in these tests do.
struct Probe {
  Level level;
  std::string_view target;
  bool enabled;
};

// Uses EXPECT rather than ASSERT, so one failing probe does not hide the ones after it.
void expect_probes(const Filter& filter, std::initializer_list<Probe> probes) {
  for (const auto& p : probes) {
    SCOPED_TRACE(std::string(p.target) + " at level " + std::to_string(static_cast<int>(p.level)));
    EXPECT_EQ(filter.enabled(p.level, p.target), p.enabled);
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    std::initializer_list<Probe> probes;
  };
  // With "tarvo_gateway::proxy=info,warn", info from proxy passes by the named directive, while
  // control falls to the bare warn and its info is refused. Without a bare level, a target that no
  // directive covers is refused even at error, as hyper::client is under "tarvo_gateway=debug".
  // The probe lists refer to arrays that live as long as this table, so a Case must not be copied
  // to outlive it.
  const Case cases[] = {
      {"warn",
       {{Level::error, proxy, true},
        {Level::warn, proxy, true},
        {Level::info, proxy, false},
        {Level::warn, "hyper::client", true}}},
      {"tarvo_gateway=debug",
       {{Level::debug, proxy, true},
        {Level::debug, "tarvo_gateway", true},
        {Level::trace, proxy, false},
        {Level::error, "hyper::client", false}}},
      {"tarvo_gateway::proxy=info,warn",
       {{Level::info, proxy, true},
        {Level::debug, proxy, false},
        {Level::info, control, false},
        {Level::warn, control, true},
        {Level::info, "tarvo_gateway::proxy::mirror", true}}},
      // The most specific directive wins, whichever order they come in.
      {"tarvo_gateway::capture=error,tarvo_gateway=debug",
       {{Level::debug, proxy, true}, {Level::warn, redact, false}, {Level::error, redact, true}}},
      {"tarvo_gateway=debug,tarvo_gateway::capture=error",
       {{Level::debug, proxy, true}, {Level::warn, redact, false}}},
      // A later directive for the same target replaces an earlier one.
      {"info,error", {{Level::warn, proxy, false}, {Level::error, proxy, true}}},
      {"off", {{Level::error, proxy, false}}},
      {"trace", {{Level::trace, proxy, true}}},
      {"tarvo_gateway=off,info", {{Level::error, proxy, false}, {Level::info, "other", true}}},
      // Levels are case-insensitive and spaces around parts are ignored.
      {" WARN , tarvo_gateway::control = Debug ",
       {{Level::debug, control, true}, {Level::info, proxy, false}}},
      // "a" covers "a" and "a::b", never "ab".
      {"a=trace",
       {{Level::trace, "a", true},
        {Level::trace, "a::b", true},
        {Level::error, "ab", false},
        {Level::error, "a:b", false},
        {Level::error, "b::a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    auto filter = Filter::parse(c.directives);
    // ASSERT leaves the test here, since the next step dereferences the optional.
    ASSERT_TRUE(filter.has_value());
    expect_probes(*filter, c.probes);
  }
}

TEST(LogFilter, UnparsableOrUnsetFallsBackToWarn) {
  // One bad part spoils the entire value: "warn,bogus" gives no filter at all, not a filter for
  // warn. Numbers and shortened level names are refused too, as "tarvo_gateway=5" and
  // "tarvo_gateway=deb" show.
  const char* const bad[] = {"",      "loud",        "tarvo_gateway=",   "=debug",
                             ",",     "warn,bogus",  "a b=info",         "tarvo_gateway=5",
                             "warn=", "info=warn=x", "tarvo_gateway=deb"};
  for (const char* directives : bad) {
    SCOPED_TRACE(directives);
    EXPECT_FALSE(Filter::parse(directives).has_value());
    // Where parse reports a failure, from_env_value has to return a working filter for the same
    // text.
    Filter f = Filter::from_env_value(directives);
    expect_probes(
        f,
        {{Level::warn, proxy, true}, {Level::info, proxy, false}, {Level::warn, "anything", true}});
  }
  // A null pointer is what getenv returns for a variable that is not set.
  expect_probes(
      Filter::from_env_value(nullptr),
      {{Level::error, control, true}, {Level::warn, control, true}, {Level::info, control, false}});
  expect_probes(Filter::from_env_value("debug"), {{Level::debug, control, true}});
}

// Everything in a line before the message: timestamp, level, target.
const std::regex plain_prefix(
    R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) )"
    R"(([a-z_:]+): )");

TEST(LogLine, PlainShapeAndFields) {
  // Each field shows how its type is written: strings in quotes, numbers and booleans bare, an
  // empty optional as none, and a filled optional like the value it holds. Field::raw skips the
  // quoting, so the text "0" comes out as from=0.
  std::string line = format_line(Level::warn, proxy, "capture not stored",
                                 {{"error", "disk full"},
                                  {"status", 502},
                                  {"streaming", true},
                                  {"tokens", std::optional<unsigned long>{}},
                                  {"prompt", std::optional<std::string>{"hi"}},
                                  {"ratio", 0.5},
                                  Field::raw("from", "0")},
                                 /*color=*/false);
  // The match keeps iterators into line, so line must stay alive and unchanged while m is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, plain_prefix)) << line;
  // Groups 1 to 6 are the parts of the date and time, 7 is the level and 8 the target. The pattern
  // allows several spaces before the level.
  EXPECT_EQ(m[7].str(), "WARN");
  EXPECT_EQ(m[8].str(), proxy);
  // The suffix is all that follows the matched prefix, so this also fixes the order of the fields
  // and the closing newline.
  EXPECT_EQ(m.suffix(),
            "capture not stored error=\"disk full\" status=502 streaming=true tokens=none "
            "prompt=\"hi\" ratio=0.5 from=0\n");
}

TEST(LogLine, TimestampIsUtcNowWithMicroseconds) {
  // A zone far from UTC: a local-time stamp would land hours away from the bracket.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may overwrite or move the text that getenv pointed to.
  std::string saved = old_tz != nullptr ? old_tz : "";
  // POSIX counts the offset westward from UTC, hence the minus sign for a zone to the east.
  setenv("TZ", "<+0545>-05:45", 1);  // UTC+05:45, needing no zone database
  tzset();

  auto before = std::chrono::system_clock::now();
  std::string line = format_line(Level::info, proxy, "m", {}, false);
  auto after = std::chrono::system_clock::now();

  // The zone is put back before the first assertion, because a failing ASSERT returns at once and
  // would leave it set for later tests.
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ and an empty one are different settings, so a variable that was absent is
    // removed again.
    unsetenv("TZ");
  }
  tzset();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, plain_prefix)) << line;
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 2026-01 becomes 126 and 0.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, whereas mktime would apply the local zone.
  auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The parsed stamp has lost its microseconds: a line made at 12:00:05.7 yields 12:00:05. The
  // lower bound is therefore cut to the second as well; the upper bound needs no such step, since
  // cutting only moves a time earlier.
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(stamp, after);
}

TEST(LogLine, ValuesCannotForgeOrBreakALine) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"newline", "a\nb", R"("a\nb")"},
      {"forged line", "x\n2026-01-01T00:00:00.000000Z ERROR tarvo_gateway::proxy: fake",
       R"("x\n2026-01-01T00:00:00.000000Z ERROR tarvo_gateway::proxy: fake")"},
      {"carriage return and tab", "a\rb\tc", R"("a\rb\tc")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"escape sequence", "\x1b[31mred", R"("\u{1b}[31mred")"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), R"("a\u{0}b\u{7f}")"},
      {"C1 next line",
       "a\xc2\x85"
       "b",
       R"("a\u{85}b")"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u{2028}b\u{2029}")"},
      {"bytes that are not UTF-8", "a\xff\xc3", R"("a\x{ff}\x{c3}")"},
      {"text passes as is", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value member already holds the quoted and escaped text, so the escaping is checked on
    // the field alone first and then within a complete line.
    EXPECT_EQ(Field("v", c.value).value, c.written);
    std::string line = format_line(Level::warn, proxy, "m", {{"v", c.value}}, false);
    // find returns the first newline, so finding it at the last position rules out an earlier one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one newline, at the end";
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
  // The message gets the same escaping, without quotes.
  std::string line = format_line(Level::warn, proxy, "two\nlines \"quoted\"", {}, false);
  // Double quotes in the message stay bare; only the line break is escaped.
  EXPECT_NE(line.find("two\\nlines \"quoted\"\n"), std::string::npos) << line;
}

TEST(LogLine, ColourOnAndOff) {
  std::string coloured = format_line(Level::error, redact, "m", {{"pattern", "x"}}, true);
  std::string plain = format_line(Level::error, redact, "m", {{"pattern", "x"}}, false);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
  // Target and colon are searched as one piece, so no colour code may stand between them.
  EXPECT_NE(coloured.find("tarvo_gateway::capture::redact:"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;

  // Removing the colour codes leaves the plain line (timestamps aside).
  std::string stripped = std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), "");
  // The two lines were made at different moments, so both are compared from the Z that ends the
  // timestamp.
  auto after_stamp = [](const std::string& s) { return s.substr(s.find('Z')); };
  EXPECT_EQ(after_stamp(stripped), after_stamp(plain));
}

// Installs a logger from the environment as start-up does, and captures what one event writes.
std::string emit_with_env(const char* tarvo_log, const char* no_color, Level level,
                          std::string_view target) {
  // Null removes the variable, which keeps "not set" apart from "set to an empty text".
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  set("TARVO_LOG", tarvo_log);
  set("NO_COLOR", no_color);
  // The variables must be in place before this call, which reads them.
  init();
  testing::internal::CaptureStderr();
  event(level, target, "phase changed", {{"cluster", "default"}});
  // Must come before the capture is collected, or a line still waiting to be written would be
  // missing from it.
  flush();
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv("TARVO_LOG");
  unsetenv("NO_COLOR");
  // Later tests get the default logger again, whatever filter this call installed.
  init(Options{});
  return out;
}

TEST(LogInit, ReadsFilterAndNoColorFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* tarvo_log;
    const char* no_color;
    Level level;
    bool written;
    bool coloured;
  };
  // An absent or empty NO_COLOR keeps the colour, although the captured output is not a terminal;
  // "1" removes it. The coloured member has no effect in rows where nothing is written.
  const Case cases[] = {
      {"unset filter is warn", nullptr, nullptr, Level::warn, true, true},
      {"unset filter drops info", nullptr, nullptr, Level::info, false, false},
      {"invalid filter is warn", "chatty", "1", Level::info, false, false},
      {"invalid filter keeps warn", "chatty", "1", Level::warn, true, false},
      {"debug filter", "tarvo_gateway=debug", "1", Level::debug, true, false},
      {"empty NO_COLOR keeps colour", "warn", "", Level::warn, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = emit_with_env(c.tarvo_log, c.no_color, c.level, control);
    // ASSERT, because the checks below call back(), which needs a text that is not empty.
    ASSERT_EQ(!out.empty(), c.written) << out;
    if (!c.written) continue;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
    EXPECT_NE(out.find("phase changed"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
  }
}

// Standard error redirected into a pipe that is read only once `read` is called, as a log
// reader that stalls and then catches up.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = fds[0];
    // Keeps a second descriptor for the real standard error, so that restore can put it back.
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Leaves descriptor 2 as the only write end held here, so replacing it later is enough to give
    // the reader its end of file.
    close(fds[1]);
  }
  // restore usually runs twice, once called by the test for the text and once here. The checks on
  // saved_, reader_ and read_end_ make the second run skip what is already done; this call also
  // covers a test that leaves early.
  ~StderrPipe() { restore(); }

  // Call at most once per object: assigning to a std::thread that is still joinable terminates the
  // program.
  void read() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        // The blocking read happens without the lock, so wait_until can look at the text
        // meanwhile. It returns 0 once the last write end is closed, which ends the thread.
        ssize_t n = ::read(read_end_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
    });
  }
  // Waits until what was read satisfies `done`.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested with the mutex held, and the lock is released while waiting. The
    // result is false if the condition still fails when the time is up.
    return grew_.wait_for(lock, timeout, [&] { return done(text_); });
  }
  // Puts standard error back and returns all that was written to the pipe.
  std::string restore() {
    // The order matters: replacing descriptor 2 closes the write end, the reader drains what is
    // left and sees the end of file, and only then can join return. Joining first would wait
    // forever.
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    // Closed after the join, since the reader thread uses this descriptor until it ends.
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  // In both descriptors, -1 means that there is nothing left to close or put back.
  int read_end_ = -1;
  int saved_ = -1;
  std::thread reader_;
  // Guards text_, which the reader thread extends while the test examines it.
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The sum of the count=N fields of the lines that contain `message`.
std::uint64_t counted(const std::string& text, const std::string& message) {
  std::uint64_t sum = 0;
  for (auto at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
    const auto end = text.find('\n', at);
    const auto field = text.find(" count=", at);
    // A line whose newline has not arrived yet is skipped, so a count of 120 is not taken as 12
    // while it is still coming in. A count field beyond the newline belongs to another line.
    if (end == std::string::npos || field == std::string::npos || field > end) continue;
    // 7 is the length of " count=", and 20 digits hold the largest 64-bit number. stoull stops at
    // the first character that is not a digit.
    sum += std::stoull(text.substr(field + 7, 20));
  }
  return sum;
}

TEST(LogWriter, AStalledReaderBlocksNobodyAndDroppedLinesAreCounted) {
  // Three times the queue's limit, so that the stalled writer leaves far more lines than the queue
  // can take.
  const std::size_t events = limits::log_queue_lines * 3;
  std::string text;
  {
    StderrPipe pipe;  // nobody reads it yet: the pipe fills and the writer blocks on it
    init(Options{*Filter::parse("info"), false});
    for (std::size_t i = 0; i < events; ++i) {
      event(Level::info, proxy, "request served", {{"n", static_cast<unsigned long>(i)}});
    }
    // Every call above returned although nothing was read. Now the reader catches up.
    pipe.read();
    EXPECT_TRUE(pipe.wait_until(
        [&](const std::string& t) {
          // Each event must end up either as a written line or in a drop count. With 100 events,
          // 60 lines and counts of 30 and 10 would meet this. Waiting for the sum avoids guessing
          // how long the writer needs.
          return occurrences(t, "request served") + counted(t, "log lines dropped") == events;
        },
        std::chrono::seconds(20)));
    text = pipe.restore();
  }
  init(Options{});
  const std::size_t written = occurrences(text, "request served");
  const std::uint64_t dropped = counted(text, "log lines dropped");
  // Makes sure that lines really were dropped; otherwise the sum would say nothing about counting
  // them.
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, events);
  EXPECT_NE(text.find(" WARN tarvo_gateway::log: log lines dropped count="), std::string::npos);
}

TEST(LogWriter, RepeatedWarningsAreSummarisedWithTheirCount) {
  const std::size_t events = 50;
  std::string text;
  {
    StderrPipe pipe;
    // Reading starts at once, so the pipe does not stall and the limit on repeats is what holds
    // lines back.
    pipe.read();
    init(Options{*Filter::parse("warn"), false});
    for (std::size_t i = 0; i < events; ++i) {
      event(Level::warn, proxy, "upstream stream error", {{"error", "reset"}});
    }
    event(Level::warn, proxy, "another warning");
    // The count of a second that ended is written within about a second of its end.
    EXPECT_TRUE(pipe.wait_until(
        [&](const std::string& t) {
          // The leading colon and the trailing error= keep the summary line, which quotes the same
          // message, from being counted as an event.
          return occurrences(t, ": upstream stream error error=") +
                     counted(t, "repeated lines not written") ==
                 events;
        },
        std::chrono::seconds(10)));
    text = pipe.restore();
  }
  init(Options{});
  const std::size_t written = occurrences(text, ": upstream stream error error=");
  const std::uint64_t summarised = counted(text, "repeated lines not written");
  EXPECT_LE(written, 2 * limits::log_repeats_per_second);  // the events may span two seconds
  // Shows that the limit took effect, so the sum below tests the summaries too.
  EXPECT_GT(summarised, 0u);
  EXPECT_EQ(written + summarised, events) << text;
  EXPECT_NE(text.find(" WARN tarvo_gateway::proxy: repeated lines not written "
                      "message=\"upstream stream error\" count="),
            std::string::npos)
      << text;
  // A different message from the same target is still written, although the repeats before it were
  // being held back.
  EXPECT_EQ(occurrences(text, "another warning"), 1u);
}

}  // namespace
}  // namespace tarvo::log
