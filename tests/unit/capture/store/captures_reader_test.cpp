// The reader program, run as a separate process over a log written by the store.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/store/capture_store.hpp"
#include "store_fixture.hpp"

namespace tarvo::capture {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::walk_file;
using testing::write_file;

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps an argument in single quotes for the shell. A quote cannot be escaped inside them, so it
// closes the string, adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the reader through the shell and collects both output streams from files in the scratch
// directory, which the next run overwrites. With /dev/null as standard input, a reader that tried
// to read it would get end of file and not hang the test.
Run run_reader(const ScratchDir& dir, const std::vector<std::string>& args) {
  std::string command = quoted(TARVO_CAPTURES_READER);
  for (const auto& a : args) command += " " + quoted(a);
  const auto out = dir / "reader.out";
  const auto err = dir / "reader.err";
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int raw = std::system(command.c_str());
  Run run;
  // system returns a wait status, not an exit code, so it has to be taken apart; -1 stands for a
  // reader that did not exit normally.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Leaves a key file and a log of three records for the reader. The first record has two emails
// redacted and the second one card number; the second is also the one without token counts. The
// statistics test depends on these numbers.
class CapturesReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reader is given a path, so the key has to exist as a file; the copy in key_ lets the
    // tests walk the log themselves.
    auto key = CaptureStore::load_or_create_key(key_path_);
    ASSERT_TRUE(key.ok());
    key_ = *key;
    CaptureStore store(log_path_, key_);
    std::vector<Capture> captures(3);
    captures[0].request_id = "first";
    captures[0].messages = nlohmann::json::parse(R"([{"content":"a@example.com b@example.com"}])");
    captures[0].prompt_tokens = 10;
    captures[0].completion_tokens = 2;
    captures[1].request_id = "second";
    captures[1].response = "card 4111-1111-1111-1111";
    captures[2].request_id = "third";
    captures[2].response = "plain";
    captures[2].prompt_tokens = 1;
    captures[2].completion_tokens = 1;
    for (auto& c : captures) ASSERT_TRUE(store.append(std::move(c)).ok());
  }

  ScratchDir dir_;
  std::filesystem::path key_path_ = dir_ / "captures.key";
  std::filesystem::path log_path_ = dir_ / "captures.log";
  Key key_{};
};

// Output lines must equal the stored records byte for byte. One line a record is enough because
// compact JSON escapes line breaks inside strings.
TEST_F(CapturesReader, PrintsEveryRecordOnItsOwnLine) {
  auto run = run_reader(dir_, {"--key", key_path_.string(), log_path_.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto walk = walk_file(log_path_, key_);
  auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), walk.frames.size());
  ASSERT_EQ(lines.size(), 3U);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], walk.frames[i].record);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["response"], "card <CARD>");
}

// Also covers the --key=FILE spelling. The byte count is the size of the whole log, frame headers
// included, and the unreported answer is the second record.
TEST_F(CapturesReader, CountsFramesBytesRedactionsAndUnreportedAnswers) {
  auto run = run_reader(dir_, {"--stats", "--key=" + key_path_.string(), log_path_.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto size = std::filesystem::file_size(log_path_);
  EXPECT_EQ(run.out, R"({"bytes":)" + std::to_string(size) +
                         R"(,"frames":3,"redactions":{"card_number":1,"email":2},"unreported":1})"
                         "\n");
}

TEST_F(CapturesReader, ReportsATornLastFrameWithItsOffset) {
  std::string log = read_file(log_path_);
  const auto whole = walk_file(log_path_, key_);
  const std::uint64_t last = whole.frames[2].offset;
  // Losing five bytes at the end leaves the third frame's header whole, so its length promises
  // more than the file holds. That makes the frame torn, which is reported differently from one
  // that does not open.
  log.resize(log.size() - 5);
  write_file(log_path_, log);

  auto run = run_reader(dir_, {"--key", key_path_.string(), log_path_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.out).size(), 2U);
  EXPECT_NE(run.err.find("torn frame at offset " + std::to_string(last)), std::string::npos)
      << run.err;

  auto stats = run_reader(dir_, {"--stats", "--key", key_path_.string(), log_path_.string()});
  EXPECT_EQ(stats.status, 1);
  EXPECT_EQ(nlohmann::json::parse(stats.out)["frames"], 2);
  EXPECT_NE(stats.err.find("offset " + std::to_string(last)), std::string::npos);
}

TEST_F(CapturesReader, ReportsFramesThatDoNotOpen) {
  // At 32 bytes the key has a valid length, so it loads and the failure shows only when frames are
  // opened.
  write_file(dir_ / "other.key", std::string(32, 'o'));
  auto run = run_reader(dir_, {"--key", (dir_ / "other.key").string(), log_path_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The first frame does not open, and no later offset opens either: all of it is skipped.
  EXPECT_EQ(lines_of(run.err),
            (std::vector<std::string>{
                "error: frame at offset 0 does not open \u2014 wrong key or damaged frame",
                "error: skipped " + std::to_string(std::filesystem::file_size(log_path_)) +
                    " bytes from offset 0"}));
}

// After damage the reader must find the next offset that opens, so the loss stays within the
// damaged stretch. The exit status is 1 even where all three records come back, so a status of 1
// does not mean there was no output.
TEST_F(CapturesReader, GetsPastDamageAndReadsEveryIntactFrame) {
  const std::string log = read_file(log_path_);
  const auto whole = walk_file(log_path_, key_);
  ASSERT_EQ(whole.frames.size(), 3U);
  const std::uint64_t second = whole.frames[1].offset;
  const std::uint64_t third = whole.frames[2].offset;
  const std::uint64_t end = log.size();
  std::string random(3000, '\0');
  // A fixed starting value gives the same bytes on each run, so the result does not vary by
  // chance.
  std::uint32_t state = 12345;
  for (char& c : random) {
    state = state * 1664525U + 1013904223U;
    c = static_cast<char>(state >> 24);
  }
  auto with_length = [&](std::uint32_t length) {
    std::string damaged = log;
    // Replaces only the middle frame's length, lowest byte first. The third frame stays intact,
    // but the false length no longer leads to it.
    for (std::size_t i = 0; i < 4; ++i) damaged[second + i] = static_cast<char>(length >> (8 * i));
    return damaged;
  };
  // The true length value: the whole frame less 4 length bytes and 24 nonce bytes.
  const std::uint32_t second_length = static_cast<std::uint32_t>(third - second - 28);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> ids;  // the records read back
    std::vector<std::string> err;  // standard error, line by line
  };
  std::string flipped = log;
  // Byte 40 lies past the 28-byte header, inside the sealed record, so the length still points to
  // the right end.
  flipped[second + 40] = static_cast<char>(flipped[second + 40] ^ 0x20);
  const std::string all[] = {"first", "second", "third"};
  const std::string no_second_err_sealed = "error: frame at offset " + std::to_string(second) +
                                           " does not open \u2014 wrong key or damaged frame";
  const std::string skip_second = "error: skipped " + std::to_string(third - second) +
                                  " bytes from offset " + std::to_string(second);
  const std::vector<Case> cases = {
      {"4 KiB of zeros appended",
       log + std::string(4096, '\0'),
       {all[0], all[1], all[2]},
       {"error: frame at offset " + std::to_string(end) +
            " does not open \u2014 wrong key or damaged frame",
        "error: skipped 4096 bytes from offset " + std::to_string(end)}},
      {
          "random bytes appended",
          log + random,
          {all[0], all[1], all[2]},
          {},  // the first line depends on the bytes; the skip is checked below
      },
      {"one flipped ciphertext byte in the middle frame",
       flipped,
       {all[0], all[2]},
       {no_second_err_sealed, skip_second}},
      {"a length field made larger than the log",
       with_length(0xFFFFFF00U),
       {all[0], all[2]},
       {"error: torn frame at offset " + std::to_string(second) + ": " +
            std::to_string(end - second) + " of " + std::to_string(0xFFFFFF00ULL + 28) +
            " bytes present",
        skip_second}},
      {"a length field made shorter",
       with_length(second_length - 7),
       {all[0], all[2]},
       {no_second_err_sealed, skip_second}},
      {
          "zeros over the middle frame's header",
          [&] {
            std::string d = log;
            std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(second), 28, '\0');
            return d;
          }(),
          {all[0], all[2]},
          {},
      },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_path_, c.bytes);
    auto run = run_reader(dir_, {"--key", key_path_.string(), log_path_.string()});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> ids;
    for (const auto& line : lines_of(run.out)) {
      ids.push_back(nlohmann::json::parse(line)["request_id"].get<std::string>());
    }
    EXPECT_EQ(ids, c.ids);
    const auto err = lines_of(run.err);
    // An empty err list leaves the wording of the first line open, but there must still be one
    // report followed by one skip line.
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    } else {
      ASSERT_EQ(err.size(), 2U) << run.err;
      EXPECT_NE(err[1].find("error: skipped "), std::string::npos) << run.err;
    }
    // The statistics count just the frames that opened, and damage gives the same exit status as
    // when printing.
    auto stats = run_reader(dir_, {"--stats", "--key", key_path_.string(), log_path_.string()});
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(nlohmann::json::parse(stats.out)["frames"], c.ids.size());
  }
}

// Unlike load_or_create_key in SetUp, the reader must not make a key when none is there, since a
// new one could not open an existing log. A key of 31 bytes, one short, is refused and left as it
// was.
TEST_F(CapturesReader, NeverCreatesOrAcceptsABadKey) {
  struct Case {
    const char* name;
    std::filesystem::path key;
    std::string needle;
  };
  write_file(dir_ / "short.key", std::string(31, 's'));
  const std::vector<Case> cases = {
      {"missing", dir_ / "absent.key", "no capture key at"},
      {"short", dir_ / "short.key", "check key length failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_reader(dir_, {"--key", c.key.string(), log_path_.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.needle), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.key"));
  EXPECT_EQ(read_file(dir_ / "short.key"), std::string(31, 's'));
}

// Status 2 marks wrong arguments, as opposed to 1 for a key or log that cannot be read. The
// complaint and the usage text go to standard error; only --help prints usage on standard output,
// with status 0.
TEST_F(CapturesReader, UsageErrorsExitWithStatus2) {
  const std::string key = key_path_.string();
  const std::string log = log_path_.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* needle;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "--key KEYFILE is required"},
      {"no log", {"--key", key}, "LOGFILE is required"},
      {"no key", {log}, "--key KEYFILE is required"},
      {"key without a file", {log, "--key"}, "--key needs a file"},
      {"two logs", {"--key", key, log, log}, "only one LOGFILE"},
      {"unknown option", {"--key", key, "--follow", log}, "unknown option --follow"},
      {"two keys", {"--key", key, "--key", key, log}, "--key given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_reader(dir_, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.needle), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: tarvo-captures --key KEYFILE [--stats] LOGFILE"),
              std::string::npos);
  }
  auto help = run_reader(dir_, {"--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(help.out.rfind("usage: tarvo-captures", 0), 0U);
}

TEST_F(CapturesReader, AnUnreadableLogIsAnError) {
  auto run = run_reader(dir_, {"--key", key_path_.string(), (dir_ / "absent.log").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open the capture log"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarvo::capture
