/*
 * Tests a store that seals captures into a log file, using real files in scratch directories. A
 * capture handed to append is redacted, serialised, encrypted and written as one frame; the tests
 * then read the log back through walk_file or walk_bytes and compare records, offsets, sizes and
 * raw bytes. Opening is also the moment of repair: a damaged tail moves to a side file and wide
 * modes are narrowed, while a log of another key is refused untouched. Write failures are provoked
 * in a forked child under a file-size limit, after which the parent checks the same log and goes
 * on appending.
 */
#include "capture/store/capture_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace tarvo::capture {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::ScratchDir;
using testing::test_key;
using testing::walk_file;
using testing::write_file;

// The baseline the tests vary. Token counts and response format are set, tools is left unset, and
// no text holds anything to redact, so its stored record equals its own to_json.
Capture plain_capture(std::string request_id) {
  Capture c;
  c.request_id = std::move(request_id);
  c.model = "m";
  c.backend = "incumbent";
  c.messages = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
  c.response = "hello";
  c.prompt_tokens = 3;
  c.completion_tokens = 5;
  c.duration_ms = 42;
  c.tool_calls = {"lookup"};
  c.response_format = "json_object";
  return c;
}

std::uint64_t size_of(const std::filesystem::path& path) {
  return std::filesystem::file_size(path);
}

// Runs `child` in a forked process whose files may grow to at most `limit` bytes (writes past
// it fail with EFBIG instead of a signal), so the limit binds nothing else; the exit status
// `child` returns, or -1 when the process did not exit normally.
template <class F>
int exit_status_with_file_size_limit(std::uint64_t limit, F&& child) {
  // The child gets a copy of the parent's memory and its open descriptors, so a store opened
  // before the fork writes to the same log here. Only file contents and the exit status come back
  // to the parent.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is an absolute file size, so callers add the room they want to the log's current
    // size. _exit then skips exit handlers and destructors copied from the parent, which still
    // uses the scratch directory.
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(20);
    ::_exit(child());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whole strings are compared, which pins key order, spacing and the null for an absent value.
// Inside messages, content precedes role although the input has role first, because nlohmann::json
// sorts object keys.
TEST(CaptureRecord, WritesTwelveKeysInOrderCompactly) {
  struct Case {
    const char* name;
    Capture capture;
    const char* json;
  };
  Capture unreported = plain_capture("");
  unreported.prompt_tokens.reset();
  unreported.completion_tokens.reset();
  unreported.response_format.reset();
  unreported.tool_calls.clear();
  unreported.tools = nlohmann::json::parse(R"([{"type":"function","function":{"name":"f"}}])");
  Capture counted = plain_capture("r2");
  // The card number is added first, yet the expected text lists email first: counts follow the
  // order of the kinds, not of the add calls.
  counted.redacted.add(Kind::card_number, 1);
  counted.redacted.add(Kind::email, 2);

  const std::vector<Case> cases = {
      {"reported", plain_capture("req-1"),
       R"({"request_id":"req-1","model":"m","backend":"incumbent",)"
       R"("messages":[{"content":"hi","role":"user"}],"response":"hello","prompt_tokens":3,)"
       R"("completion_tokens":5,"duration_ms":42,"tools":null,"tool_calls":["lookup"],)"
       R"("response_format":"json_object","redacted":{"counts":{}}})"},
      {"unreported, no format", unreported,
       R"({"request_id":"","model":"m","backend":"incumbent",)"
       R"("messages":[{"content":"hi","role":"user"}],"response":"hello","prompt_tokens":null,)"
       R"("completion_tokens":null,"duration_ms":42,)"
       R"("tools":[{"function":{"name":"f"},"type":"function"}],"tool_calls":[],)"
       R"("response_format":null,"redacted":{"counts":{}}})"},
      {"counts in kind order", counted,
       R"({"request_id":"r2","model":"m","backend":"incumbent",)"
       R"("messages":[{"content":"hi","role":"user"}],"response":"hello","prompt_tokens":3,)"
       R"("completion_tokens":5,"duration_ms":42,"tools":null,"tool_calls":["lookup"],)"
       R"("response_format":"json_object","redacted":{"counts":{"email":2,"card_number":1}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.capture.to_json(), c.json);
  }
}

// Builds the same record through the library and demands equal text. The inputs cover control
// characters, multi-byte UTF-8, an embedded NUL, the largest unsigned 64-bit integer, negative
// zero and empty containers.
TEST(CaptureRecord, EscapesTextsAsTheJsonLibraryDoes) {
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  Capture c = plain_capture(every_ascii);
  c.model = "caf\u00e9 \u20ac \U0001F600 \"quoted\" back\\slash";
  // The explicit length of 12 keeps the NUL and the 7 bytes after it; built from the pointer
  // alone, the string would end after "nul ".
  c.response = std::string("nul \0 inside", 12) + "\x7f\u2028";
  c.tool_calls = {"", "\t", "\u00e9"};
  c.response_format = "/";
  c.redacted.add(Kind::email, 3);
  c.messages = nlohmann::json::parse(
      R"([{"role":"user","content":[{"type":"text","text":"a\u0001\u00e9"}],"n":-3,)"
      R"("u":18446744073709551615,"f":[0.1,1.0,-0.0,1e300,2.5e-8],"t":true,"z":null,"o":{},)"
      R"("a":[],"\u00e9\"k":{"b":{"a":1}}}])");
  c.tools = nlohmann::json::parse(R"({"x":[[[]]],"y":"\u2028"})");

  nlohmann::ordered_json want;
  want["request_id"] = c.request_id;
  want["model"] = c.model;
  want["backend"] = c.backend;
  // ordered_json keeps insertion order, so re-parsing the dumped text preserves the sorted keys of
  // the nested objects.
  want["messages"] = nlohmann::ordered_json::parse(c.messages.dump());
  want["response"] = c.response;
  want["prompt_tokens"] = *c.prompt_tokens;
  want["completion_tokens"] = *c.completion_tokens;
  want["duration_ms"] = c.duration_ms;
  want["tools"] = nlohmann::ordered_json::parse(c.tools.dump());
  want["tool_calls"] = c.tool_calls;
  want["response_format"] = *c.response_format;
  want["redacted"] = {{"counts", {{"email", 3}}}};
  EXPECT_EQ(c.to_json(), want.dump());
}

// Neither a nor b exists beforehand, so open has to create both levels. A new log is empty: the
// first frame starts at offset 0, with no file header before it.
TEST(CaptureStoreOpen, CreatesTheDirectoryAndAnOwnerOnlyLog) {
  ScratchDir dir;
  const auto path = dir / "a/b/captures.log";
  CaptureStore store(path, test_key(1));
  auto opened = store.open();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(size_of(path), 0U);
  EXPECT_TRUE(store.open().ok());  // already open: nothing to do
}

// Opening an intact log narrows its mode but leaves its bytes alone. The mode is widened after the
// first store is gone, so the 0600 seen later comes from the second open.
TEST(CaptureStoreOpen, AnExistingLogKeepsItsFramesAndLosesWideModes) {
  ScratchDir dir;
  const auto path = dir / "captures.log";
  const Key key = test_key(2);
  {
    CaptureStore first(path, key);
    ASSERT_TRUE(first.append(plain_capture("one")).ok());
  }
  ::chmod(path.c_str(), 0644);
  const auto before = read_file(path);

  CaptureStore second(path, key);
  ASSERT_TRUE(second.open().ok());
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(read_file(path), before);
  ASSERT_TRUE(second.append(plain_capture("two")).ok());
  const auto after = read_file(path);
  EXPECT_EQ(after.substr(0, before.size()), before);

  auto walk = walk_file(path, key);
  EXPECT_TRUE(walk.faults.empty());
  ASSERT_EQ(walk.frames.size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(walk.frames[1].record)["request_id"], "two");
}

// Returns the request ids in file order. A fault in the walk fails the calling test, so a matching
// list also means no damaged stretch was met on the way.
std::vector<std::string> ids_in(const std::filesystem::path& log, const Key& key) {
  auto walk = walk_file(log, key);
  EXPECT_TRUE(walk.faults.empty());
  std::vector<std::string> ids;
  for (const auto& f : walk.frames) ids.push_back(nlohmann::json::parse(f.record)["request_id"]);
  return ids;
}

// Opening must leave the log ending at keep, the end of the last frame that opens, and move
// whatever is cut off to a file named after that offset: captures.log.torn-0 when the log holds
// only 9 bytes of a header. The append that follows must land directly after the kept frames.
TEST(CaptureStoreOpen, ADamagedTailIsSavedAsideThenCutOff) {
  const Key key = test_key(7);
  ScratchDir dir;
  const auto log = dir / "captures.log";
  {
    CaptureStore first(log, key);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(first.append(plain_capture(id)).ok());
  }
  const std::string intact = read_file(log);
  const auto frames = walk_file(log, key).frames;
  const std::uint64_t last = frames[2].offset;
  // A complete frame under a different key, placed after frames that do open, counts as a damaged
  // tail. When such a frame comes first, open refuses the log instead.
  std::string other_key_frame;
  {
    CaptureStore stranger(dir / "stranger.log", test_key(8));
    ASSERT_TRUE(stranger.append(plain_capture("x")).ok());
    other_key_frame = read_file(dir / "stranger.log");
  }
  std::string flipped_last = intact;
  // Flipping one bit leaves the length and size right, so the damage shows only when the frame is
  // opened.
  flipped_last.back() = static_cast<char>(flipped_last.back() ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t keep;  // where the log ends after the repair
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"whole frames only", intact, intact.size(), {"a", "b", "c"}},
      {"cut inside the last header", intact.substr(0, last + 10), last, {"a", "b"}},
      {"cut inside the last body", intact.substr(0, intact.size() - 3), last, {"a", "b"}},
      {"4 KiB of zeros appended", intact + std::string(4096, '\0'), intact.size(), {"a", "b", "c"}},
      {"a length too small to be sealed",
       intact + std::string("\x05\0\0\0") + std::string(40, 'z'),
       intact.size(),
       {"a", "b", "c"}},
      {"a last frame that does not open", flipped_last, last, {"a", "b"}},
      {"a frame of another key appended", intact + other_key_frame, intact.size(), {"a", "b", "c"}},
      {"only a cut header", intact.substr(0, 9), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases end at the same offset and so share a torn name. A leftover file would push
    // the next tail to a numbered name and break the check below.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().find(".torn-") != std::string::npos) {
        std::filesystem::remove(e.path());
      }
    }
    write_file(log, c.bytes);
    CaptureStore store(log, key);
    ASSERT_TRUE(store.open().ok());
    EXPECT_EQ(std::filesystem::file_size(log), c.keep);
    const auto torn = std::filesystem::path(log.string() + ".torn-" + std::to_string(c.keep));
    if (c.keep == c.bytes.size()) {
      EXPECT_FALSE(std::filesystem::exists(torn));
    } else {
      EXPECT_EQ(read_file(torn), c.bytes.substr(c.keep));
      EXPECT_EQ(mode_of(torn), 0600U);
    }
    ASSERT_TRUE(store.append(plain_capture("new")).ok());
    auto expected = c.ids;
    expected.push_back("new");
    EXPECT_EQ(ids_in(log, key), expected);
  }
}

// The torn name depends on the offset, so two repairs at the same length compete for it. The later
// tail goes to the name plus ".1", and the earlier one keeps its bytes.
TEST(CaptureStoreOpen, ATornFileIsNeverOverwritten) {
  const Key key = test_key(9);
  ScratchDir dir;
  const auto log = dir / "captures.log";
  {
    CaptureStore first(log, key);
    ASSERT_TRUE(first.append(plain_capture("a")).ok());
  }
  const std::string intact = read_file(log);
  const auto taken = std::filesystem::path(log.string() + ".torn-" + std::to_string(intact.size()));
  write_file(taken, "kept");
  write_file(log, intact + "partial");
  CaptureStore store(log, key);
  ASSERT_TRUE(store.open().ok());
  EXPECT_EQ(read_file(taken), "kept");
  EXPECT_EQ(read_file(taken.string() + ".1"), "partial");
  EXPECT_EQ(read_file(log), intact);
}

// A complete first frame that does not open is taken as a wrong key, not as damage, since cutting
// from offset 0 would discard the whole log. With the right key, open would cut "tail" and narrow
// the mode; both staying as they were shows that it refused before changing anything.
TEST(CaptureStoreOpen, ALogOfAnotherKeyIsRefusedAndLeftAlone) {
  ScratchDir dir;
  const auto log = dir / "captures.log";
  {
    CaptureStore first(log, test_key(10));
    ASSERT_TRUE(first.append(plain_capture("a")).ok());
  }
  ::chmod(log.c_str(), 0640);
  const std::string bytes = read_file(log) + "tail";
  write_file(log, bytes);
  CaptureStore other(log, test_key(11));
  auto opened = other.open();
  ASSERT_FALSE(opened.ok());
  const auto& io = std::get<StoreError::Io>(opened.error().form());
  EXPECT_EQ(io.context, foreign_key_context);
  EXPECT_EQ(io.path, log);
  EXPECT_EQ(read_file(log), bytes);
  EXPECT_EQ(mode_of(log), 0640U);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A rename does not affect an open descriptor, so appends keep going to the moved file until
// reopen opens the path again. The order is therefore rename, then reopen; records appended in
// between belong to the old file.
TEST(CaptureStoreReopen, ALogRenamedAwayIsCreatedAnewWithTheSameKey) {
  const Key key = test_key(12);
  ScratchDir dir;
  const auto log = dir / "captures.log";
  CaptureStore store(log, key);
  ASSERT_TRUE(store.open().ok());
  ASSERT_TRUE(store.append(plain_capture("before")).ok());
  std::filesystem::rename(log, dir / "captures.log.1");
  ASSERT_TRUE(store.append(plain_capture("still-old")).ok());  // the old file, until the reopen
  ASSERT_TRUE(store.reopen().ok());
  ASSERT_TRUE(store.append(plain_capture("after")).ok());
  EXPECT_EQ(ids_in(dir / "captures.log.1", key), (std::vector<std::string>{"before", "still-old"}));
  EXPECT_EQ(ids_in(log, key), (std::vector<std::string>{"after"}));
  EXPECT_EQ(mode_of(log), 0600U);
  EXPECT_TRUE(store.sync().ok());
}

// A failure to create the directory names the log's parent, while a failure to open the file names
// the log itself.
TEST(CaptureStoreOpen, FailuresNameTheirStepAndPath) {
  ScratchDir dir;
  write_file(dir / "plain-file", "x");
  std::filesystem::create_directory(dir / "a-directory");
  struct Case {
    const char* name;
    std::filesystem::path log;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"parent is a file", dir / "plain-file/sub/c.log",
       "create capture dir failed for " + (dir / "plain-file/sub").string()},
      {"log is a directory", dir / "a-directory",
       "open capture log failed for " + (dir / "a-directory").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStore store(c.log, test_key(3));
    auto opened = store.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), c.message);
    // append opens the writer too, and fails the same way.
    auto appended = store.append(plain_capture("x"));
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().message(), c.message);
  }
}

// A store over a fresh log in a scratch directory.
class CaptureStoreAppend : public ::testing::Test {
 protected:
  // Declaration order matters: path_ is built from dir_, and store_ from path_ and key_.
  // Destruction runs the other way, so the store goes before its directory.
  ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "captures.log";
  Key key_ = test_key(4);
  CaptureStore store_{path_, key_};
};

// A frame is a 4-byte little-endian length, a 24-byte nonce and the sealed record, which is 16
// bytes longer than the plain one: 4 + 24 + 16 = 44. The length counts only the sealed part, so a
// 300-byte record would give 316, stored as 3C 01 00 00, in a frame of 344 bytes.
TEST_F(CaptureStoreAppend, AddsOneFrameOfRecordPlus44Bytes) {
  ASSERT_TRUE(store_.open().ok());
  const Capture capture = plain_capture("req-9");
  const std::string record = capture.to_json();  // nothing in it to redact

  auto report = store_.append(capture);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->total(), 0U);
  const std::string log = read_file(path_);
  ASSERT_EQ(log.size(), record.size() + 44);
  const std::uint64_t sealed = record.size() + 16;
  EXPECT_EQ(static_cast<unsigned char>(log[0]), sealed & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(log[1]), (sealed >> 8) & 0xFF);
  EXPECT_EQ(log[2], 0);
  EXPECT_EQ(log[3], 0);

  auto walk = testing::walk_bytes(log, key_);
  ASSERT_EQ(walk.frames.size(), 1U);
  EXPECT_EQ(walk.frames[0].record, record);
  EXPECT_EQ(testing::walk_bytes(log, test_key(5)).frames.size(), 0U);

  // The same capture again: a new nonce, a new ciphertext.
  ASSERT_TRUE(store_.append(capture).ok());
  const std::string twice = read_file(path_);
  ASSERT_EQ(twice.size(), 2 * log.size());
  // The nonce fills bytes 4 to 27 of a frame. Repeating one under the same key would let two
  // records be related to each other, so even equal captures must differ here.
  EXPECT_NE(twice.substr(4, 24), twice.substr(log.size() + 4, 24));
  EXPECT_NE(twice.substr(28, log.size() - 28), twice.substr(log.size() + 28));
}

// The three scanned fields hold one kind each, so the report shows that all were covered: an email
// in messages, a card in the response, a phone number in tools. Scanning the request id, model or
// tool names as well would raise the email count above 1.
TEST_F(CaptureStoreAppend, RedactsMessagesAnswerAndToolsOnly) {
  Capture capture = plain_capture("ann@example.com");
  capture.model = "bob@example.com";
  capture.messages = nlohmann::json::parse(
      R"([{"role":"user","content":"mail me at jo@example.org","jo@example.org":7}])");
  capture.response = "your card 4111 1111 1111 1111 is on file";
  capture.tools = nlohmann::json::parse(R"({"description":"call 555-123-4567"})");
  capture.tool_calls = {"sue@example.com"};

  auto report = store_.append(capture);
  ASSERT_TRUE(report.ok()) << report.error().message();
  Report expected;
  expected.add(Kind::email, 1);
  expected.add(Kind::card_number, 1);
  expected.add(Kind::phone, 1);
  EXPECT_EQ(*report, expected);

  auto walk = walk_file(path_, key_);
  ASSERT_EQ(walk.frames.size(), 1U);
  const auto record = nlohmann::json::parse(walk.frames[0].record);
  EXPECT_EQ(record["messages"][0]["content"], "mail me at <EMAIL>");
  EXPECT_EQ(record["messages"][0]["jo@example.org"], 7);  // keys are never redacted
  EXPECT_EQ(record["response"], "your card <CARD>is on file");
  EXPECT_EQ(record["tools"]["description"], "call <PHONE>");
  // Written unchanged: the request id, model, backend and tool names.
  EXPECT_EQ(record["request_id"], "ann@example.com");
  EXPECT_EQ(record["model"], "bob@example.com");
  EXPECT_EQ(record["tool_calls"][0], "sue@example.com");
  EXPECT_NE(
      walk.frames[0].record.find(R"("redacted":{"counts":{"email":1,"card_number":1,"phone":1}})"),
      std::string::npos)
      << walk.frames[0].record;
}

// Redaction and serialising both come before the write, so a failure in either leaves the log byte
// for byte as it was.
TEST_F(CaptureStoreAppend, ACaptureThatFailsBeforeTheWriteWritesNothing) {
  ASSERT_TRUE(store_.append(plain_capture("kept")).ok());
  const std::string before = read_file(path_);

  const std::string refusal =
      "capture dropped: text is 4194305 bytes, above the 4194304 scan limit; capture dropped";
  struct Case {
    const char* name;
    Capture capture;
    std::string message;
  };
  Capture long_answer = plain_capture("a");
  long_answer.response.assign(4194305, 'a');
  Capture long_message = plain_capture("b");
  long_message.messages = nlohmann::json::array({"short", std::string(4194305, 'b')});
  Capture long_tool = plain_capture("c");
  long_tool.tools = nlohmann::json{{"x", std::string(4194305, 'c')}};
  Capture bad_utf8 = plain_capture("d");
  // 0xC3 opens a two-byte UTF-8 sequence, but the string ends before its second byte.
  bad_utf8.tool_calls = {"caf\xC3"};  // tool names are not redacted, so not repaired either
  const std::vector<Case> cases = {
      {"answer above the scan limit", long_answer, refusal},
      {"message above the scan limit", long_message, refusal},
      {"tools above the scan limit", long_tool, refusal},
      {"text that is not UTF-8", bad_utf8,
       "serialise failed \u2014 the log may be truncated or the key wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store_.append(c.capture);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(read_file(path_), before);
  }
}

// The threads share one store and do no locking of their own. The walk must find 8 * 40 = 320
// frames; the set of ids catches a duplicate standing in for a lost frame.
TEST_F(CaptureStoreAppend, ConcurrentAppendsLeaveWholeFrames) {
  ASSERT_TRUE(store_.open().ok());
  constexpr int threads = 8;
  constexpr int per_thread = 40;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        Capture c = plain_capture(std::to_string(t) + "-" + std::to_string(i));
        // Sizes differ from frame to frame, so an interleaving would break the walk.
        c.response.assign(static_cast<std::size_t>(1 + (t * 977 + i * 131) % 20000), 'x');
        if (!store_.append(std::move(c)).ok()) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);

  auto walk = walk_file(path_, key_);
  EXPECT_TRUE(walk.faults.empty());
  ASSERT_EQ(walk.frames.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<std::string> ids;
  std::uint64_t total = 0;
  for (const auto& f : walk.frames) {
    ids.insert(nlohmann::json::parse(f.record)["request_id"].get<std::string>());
    total += f.size;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(total, size_of(path_));
}

// A file-size limit makes the kernel accept only part of a frame; the store must cut that part
// off again. Done in a child process so the limit binds nothing else.
TEST_F(CaptureStoreAppend, AWriteThatFailsPartWayLeavesAWalkableLog) {
  ASSERT_TRUE(store_.append(plain_capture("before")).ok());
  const std::uint64_t before = size_of(path_);

  Capture big = plain_capture("big");
  big.response.assign(10000, 'y');
  // These amounts stop the write before its first byte, inside the length field, inside the sealed
  // record and near the end. The answer alone has 10000 characters, so the whole frame cannot fit
  // even in the last case.
  for (std::uint64_t room :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{10000}}) {
    SCOPED_TRACE(room);
    // A gtest failure recorded in the child would not reach the parent, so the checks report by
    // exit status: 21 for a write that succeeded, 22 for a wrong message, 23 for a wrong cause, 24
    // for a log not cut back.
    const int status = exit_status_with_file_size_limit(before + room, [&] {
      auto result = store_.append(big);
      if (result.ok()) return 21;
      if (result.error().message() != "append capture failed for " + path_.string()) return 22;
      const auto* io = std::get_if<StoreError::Io>(&result.error().form());
      if (io == nullptr || io->cause != std::errc::file_too_large) return 23;
      if (std::filesystem::file_size(path_) != before) return 24;
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(size_of(path_), before);
  }

  // The store goes on appending after the failures, and every frame is found.
  ASSERT_TRUE(store_.append(plain_capture("after")).ok());
  auto walk = walk_file(path_, key_);
  EXPECT_TRUE(walk.faults.empty());
  ASSERT_EQ(walk.frames.size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(walk.frames[1].record)["request_id"], "after");
}

// Frames written together are all kept or all cut off again: a limit that falls inside the
// second of three frames leaves the log as it was, and the same frames fit once it is lifted.
TEST_F(CaptureStoreAppend, FramesWrittenTogetherAreKeptWholeOrNotAtAll) {
  ASSERT_TRUE(store_.append(plain_capture("before")).ok());
  const std::uint64_t before = size_of(path_);
  std::string frames;
  std::size_t first = 0;
  for (const char* id : {"a", "b", "c"}) {
    // seal returns the finished frame without writing it, so the three can be joined and passed to
    // write_frames as one block.
    auto sealed = store_.seal(plain_capture(id));
    ASSERT_TRUE(sealed.ok());
    if (first == 0) first = sealed->frame.size();
    frames += sealed->frame;
  }

  // Leaves room for all of "a" and 10 bytes of the header of "b". The log must still shrink back
  // to its old size, giving up "a" although it fits.
  const int status = exit_status_with_file_size_limit(before + first + 10, [&] {
    if (store_.write_frames(frames).ok()) return 21;
    return std::filesystem::file_size(path_) == before ? 0 : 22;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(size_of(path_), before);

  ASSERT_TRUE(store_.write_frames(frames).ok());
  auto walk = walk_file(path_, key_);
  EXPECT_TRUE(walk.faults.empty());
  ASSERT_EQ(walk.frames.size(), 4U);
  EXPECT_EQ(nlohmann::json::parse(walk.frames[3].record)["request_id"], "c");
}

// The first two cases share the I/O form: given just a path and a cause, its context is "append
// capture", while the second names its own step and passes an errno value. The message leaves out
// the cause, so callers that need it must read it from the form.
TEST(StoreError, MessagesOfTheThreeForms) {
  struct Case {
    StoreError error;
    const char* message;
  };
  const std::vector<Case> cases = {
      {StoreError::io("/var/log/tarvo/c.log", std::make_error_code(std::errc::no_space_on_device)),
       "append capture failed for /var/log/tarvo/c.log"},
      {StoreError::io("restrict permissions", "k.key", EPERM),
       "restrict permissions failed for k.key"},
      {StoreError::Refused{Refused{4194305, ""}},
       "capture dropped: text is 4194305 bytes, above the 4194304 scan limit; capture dropped"},
      {StoreError::step("open"), "open failed \u2014 the log may be truncated or the key wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
  const auto& io = std::get<StoreError::Io>(cases[0].error.form());
  EXPECT_EQ(io.cause, std::errc::no_space_on_device);
  EXPECT_EQ(io.context, "append capture");
}

}  // namespace
}  // namespace tarvo::capture
