// Whole exports over logs in files: several logs in order, damage read past and reported,
// filters, holdout, sample and the progress display's two modes.

#include "capture/dataset/export_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/store/capture.hpp"
#include "capture/store/frame.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::capture {
namespace {

using nlohmann::json;

// Gives the same bytes on every call, so frames sealed in frames_of open in export_logs, which
// passes this key as well.
Key test_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 * i + 1);
  return key;
}

Capture chat(const std::string& prompt, const std::string& answer) {
  Capture c;
  c.model = "m1";
  c.backend = "incumbent";
  // json::array keeps the outer list an array, while the inner braces, being pairs that start with
  // a string, become one message object.
  c.messages = json::array({{{"role", "user"}, {"content", prompt}}});
  c.response = answer;
  return c;
}

// A log is built as sealed frames placed end to end, with nothing between them, so the offset of a
// frame is the summed size of those before it.
std::string frames_of(const std::vector<Capture>& captures) {
  std::string log;
  for (const auto& c : captures) log += *seal_frame(test_key(), c.to_json());
  return log;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before an export reads it. Truncating lets a test replace a log that SetUp wrote.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// getline drops the newline and yields no extra entry after the last one, so the size equals the
// number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The prompts of exported lines, in order.
std::vector<std::string> prompts_of(const std::string& text) {
  std::vector<std::string> prompts;
  for (const auto& line : lines_of(text)) {
    // Both formats carry the messages array, so this reads chat and prompt lines alike. A line
    // that is not JSON throws and fails the test.
    prompts.push_back(json::parse(line)["messages"][0]["content"].get<std::string>());
  }
  return prompts;
}

struct Exported {
  ExportResult result;
  std::string out;
  std::string holdout;
  std::string diagnostics;
};

// The options are taken by value, so the logs added here do not pile up in a caller that reuses
// its options. Whether holdout_out is set decides if a holdout stream is passed; its text is not
// used to open a file here.
Exported export_logs(ExportOptions options, const std::vector<std::filesystem::path>& logs,
                     bool terminal = false) {
  for (const auto& log : logs) options.logs.push_back(log.string());
  std::ostringstream out;
  std::ostringstream holdout;
  std::ostringstream diagnostics;
  ExportStreams streams{out, options.holdout_out ? &holdout : nullptr, diagnostics, terminal};
  Exported e;
  e.result = run_export(options, test_key(), streams);
  e.out = out.str();
  e.holdout = holdout.str();
  e.diagnostics = diagnostics.str();
  return e;
}

class ExportRun : public ::testing::Test {
 protected:
  // Six frames in all. In chat format "b" falls out for its tool call and "c" for its empty
  // answer. The second log repeats the prompt "a" with another answer, for the dedupe cases, and
  // holds the only capture from the candidate backend.
  void SetUp() override {
    std::vector<Capture> first = {chat("a", "A"), chat("b", "B"), chat("c", "")};
    first[1].tool_calls = {"lookup"};
    write_file(a_, frames_of(first));
    std::vector<Capture> second = {chat("d", "D"), chat("a", "A again"), chat("e", "E")};
    second[2].backend = "candidate";
    write_file(b_, frames_of(second));
  }

  // Must stay declared before the two paths, as members are initialised in declaration order and
  // both are built from it.
  test::TempDir dir_;
  std::filesystem::path a_ = dir_ / "a.log";
  std::filesystem::path b_ = dir_ / "b.log";
};

TEST_F(ExportRun, ReadsLogsInOrderAndCountsWhatItSkips) {
  auto e = export_logs({}, {a_, b_});
  EXPECT_FALSE(e.result.faulty);
  EXPECT_FALSE(e.result.write_failed);
  EXPECT_EQ(prompts_of(e.out), (std::vector<std::string>{"a", "d", "a", "e"}));
  const auto& counts = e.result.counts;
  EXPECT_EQ(counts.frames, 6U);
  EXPECT_EQ(counts.lines, 4U);
  EXPECT_EQ(counts.bytes_read, std::filesystem::file_size(a_) + std::filesystem::file_size(b_));
  EXPECT_EQ(counts.bytes_total, counts.bytes_read);
  // Compares only the start of the summary, because the elapsed time that follows changes from run
  // to run.
  EXPECT_EQ(
      e.diagnostics.find("export: 4 lines written, skipped 2 (tool calls without arguments 1, "
                         "empty answer 1), 6 frames read, "),
      0U)
      << e.diagnostics;
  // A single line means that neither an error nor a progress display was written.
  EXPECT_EQ(lines_of(e.diagnostics).size(), 1U);
}

TEST_F(ExportRun, FiltersAndDedupeTable) {
  struct Case {
    const char* name;
    ExportOptions options;
    std::vector<std::string> prompts;
  };
  ExportOptions dedupe;
  // The second "a" has a different answer and sits in another log, and is still dropped, because
  // the answer is no part of what makes a request a duplicate.
  dedupe.dedupe = true;
  ExportOptions candidate;
  candidate.backends = {"candidate"};
  ExportOptions other_model;
  other_model.models = {"m2"};
  ExportOptions prompts;
  prompts.format = ExportFormat::prompts;
  ExportOptions prompts_dedupe = prompts;
  prompts_dedupe.dedupe = true;
  const std::vector<Case> cases = {
      {"everything", {}, {"a", "d", "a", "e"}},
      {"dedupe keeps the first of each prompt, across logs", dedupe, {"a", "d", "e"}},
      {"one backend", candidate, {"e"}},
      {"a model that is not there", other_model, {}},
      {"prompts keep tool calls and empty answers", prompts, {"a", "b", "c", "d", "a", "e"}},
      {"prompts deduplicated", prompts_dedupe, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = export_logs(c.options, {a_, b_});
    EXPECT_EQ(prompts_of(e.out), c.prompts);
    // Each of the six frames is either written or counted as skipped, including those dropped by a
    // filter or as duplicates.
    EXPECT_EQ(e.result.counts.lines + e.result.counts.skipped_total(), 6U);
  }
}

TEST_F(ExportRun, DamagedFramesAreReportedWithTheirLogAndReadPast) {
  std::string log = frames_of({chat("a", "A"), chat("b", "B"), chat("c", "C")});
  // The size of the first frame is also the offset of the second, the one about to be damaged.
  const std::size_t first_size = seal_frame(test_key(), chat("a", "A").to_json())->size();
  // Flips one bit inside the second frame. "c" must still come out, so reading has to pick up
  // again at the frame after the damage.
  log[first_size + 40] = static_cast<char>(log[first_size + 40] ^ 1);
  // A frame that opens but holds no JSON, and one that holds JSON of another shape.
  log += *seal_frame(test_key(), "not json");
  log += *seal_frame(test_key(), R"({"request_id":"x"})");
  write_file(a_, log);
  auto e = export_logs({}, {a_, b_});
  EXPECT_TRUE(e.result.faulty);
  EXPECT_EQ(prompts_of(e.out), (std::vector<std::string>{"a", "c", "d", "a", "e"}));
  const auto err = lines_of(e.diagnostics);
  // The five lines are the frame that does not open, the skipped stretch, the two frames with
  // unusable contents, and the summary. The count is asserted first because the lines are indexed
  // below.
  ASSERT_EQ(err.size(), 5U) << e.diagnostics;
  const std::string at = std::to_string(first_size);
  EXPECT_EQ(err[0], "error: " + a_.string() + ": frame at offset " + at +
                        " does not open \u2014 wrong key or damaged frame");
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(err[1].rfind("error: " + a_.string() + ": skipped ", 0), 0U) << err[1];
  EXPECT_NE(err[2].find("opened but holds no JSON record"), std::string::npos) << err[2];
  EXPECT_NE(err[3].find("opened but holds no capture record"), std::string::npos) << err[3];
  EXPECT_EQ(err[4].rfind("export: 5 lines written", 0), 0U) << err[4];

  // A log that is not there is reported, and the others are still read.
  auto missing = export_logs({}, {dir_ / "absent.log", b_});
  EXPECT_TRUE(missing.result.faulty);
  EXPECT_EQ(prompts_of(missing.out), (std::vector<std::string>{"d", "a", "e"}));
  EXPECT_EQ(lines_of(missing.diagnostics)[0],
            "error: " + (dir_ / "absent.log").string() + ": cannot open the capture log");
}

TEST_F(ExportRun, HoldoutIsStableAcrossRunsAndLogs) {
  // 400 prompts in one log, the same prompts again in another with other answers.
  std::vector<Capture> first;
  std::vector<Capture> second;
  for (int i = 0; i < 400; ++i) {
    first.push_back(chat("prompt " + std::to_string(i), "one"));
    second.push_back(chat("prompt " + std::to_string(i), "two"));
  }
  write_file(a_, frames_of(first));
  write_file(b_, frames_of(second));
  ExportOptions options;
  // 2000 basis points is 20%, so about 80 of the 400 prompts are expected in the holdout. The
  // spread is 8, which puts the bounds of 40 and 120 five spreads away.
  options.holdout_basis_points = 2000;
  options.holdout_out = "unused: the stream is given";
  auto one = export_logs(options, {a_});
  auto both = export_logs(options, {a_, b_});
  auto again = export_logs(options, {b_});
  const auto held = prompts_of(one.holdout);
  EXPECT_GT(held.size(), 40U);
  EXPECT_LT(held.size(), 120U);
  EXPECT_EQ(prompts_of(again.holdout), held);
  auto both_held = prompts_of(both.holdout);
  // Each held prompt occurs once in either log, and both copies must be on the holdout side
  // despite their different answers.
  EXPECT_EQ(both_held.size(), 2 * held.size());
  // No prompt on both sides.
  for (const auto& p : prompts_of(both.out)) {
    EXPECT_EQ(std::find(held.begin(), held.end(), p), held.end()) << p;
  }
  EXPECT_EQ(both.result.counts.holdout_lines, 2 * held.size());
  // The line count covers both outputs, so the holdout lines are part of the 800 and not on top of
  // them.
  EXPECT_EQ(both.result.counts.lines, 800U);
  EXPECT_NE(both.diagnostics.find("800 lines written (" + std::to_string(2 * held.size()) +
                                  " to the holdout file)"),
            std::string::npos);
}

TEST_F(ExportRun, SampleIsReproducibleAndSplitLikeTheWholeExport) {
  std::vector<Capture> many;
  for (int i = 0; i < 500; ++i) many.push_back(chat("p" + std::to_string(i), "x"));
  write_file(a_, frames_of(many));
  ExportOptions options;
  // One sample of 40 is drawn from all 500 lines and then divided between the two outputs; it is
  // not 40 for each.
  options.sample = 40;
  options.seed = 3;
  options.holdout_basis_points = 5000;
  options.holdout_out = "given";
  auto first = export_logs(options, {a_});
  auto second = export_logs(options, {a_});
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(first.holdout, second.holdout);
  EXPECT_EQ(lines_of(first.out).size() + lines_of(first.holdout).size(), 40U);
  EXPECT_EQ(first.result.counts.lines, 40U);
  EXPECT_EQ(first.result.counts.sampled_from, 500U);
  options.seed = 4;
  EXPECT_NE(export_logs(options, {a_}).out, first.out);
  // Each sampled line lands on the side the whole export puts it.
  options.sample.reset();
  auto whole = export_logs(options, {a_});
  // The prompts are distinct, so finding one in the whole export's holdout identifies its line.
  // The sample holds only part of the lines, so the check runs in this direction alone.
  for (const auto& p : prompts_of(first.holdout)) {
    const auto all = prompts_of(whole.holdout);
    EXPECT_NE(std::find(all.begin(), all.end(), p), all.end()) << p;
  }
}

TEST_F(ExportRun, ProgressOnlyOnATerminal) {
  auto plain = export_logs({}, {a_, b_}, false);
  for (char c : plain.diagnostics) {
    // A carriage return and an escape character are both below 0x20, so a trace of the display
    // fails here. The cast matters where char is signed, as bytes of non-ASCII text would
    // otherwise be negative.
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  }
  auto shown = export_logs({}, {a_, b_}, true);
  // Drawn once at the start, cleared before the summary.
  EXPECT_EQ(shown.diagnostics.rfind("\r0.0 of ", 0), 0U) << shown.diagnostics;
  EXPECT_NE(shown.diagnostics.find(" kB (0%), 0 frames, 0 lines\x1b[K"), std::string::npos);
  // The escape sequence erases to the end of the line. The last drawing ends with one, then a
  // carriage return and another erase clear it, and the summary starts on the emptied line.
  EXPECT_NE(shown.diagnostics.find("\x1b[K\r\x1b[Kexport: 4 lines written"), std::string::npos)
      << shown.diagnostics;
  EXPECT_EQ(shown.diagnostics.back(), '\n');
  // The display goes to the diagnostics only; the exported lines must not depend on it.
  EXPECT_EQ(shown.out, plain.out);
}

TEST_F(ExportRun, AFailingOutputStopsTheExport) {
  ExportOptions options;
  options.logs = {a_.string(), b_.string()};
  std::ostringstream out;
  // With badbit set beforehand, writes to the stream fail from the first one on. The streams are
  // built by hand because export_logs supplies its own working output.
  out.setstate(std::ios::badbit);
  std::ostringstream diagnostics;
  ExportStreams streams{out, nullptr, diagnostics, false};
  auto result = run_export(options, test_key(), streams);
  EXPECT_TRUE(result.write_failed);
}

}  // namespace
}  // namespace tarvo::capture
