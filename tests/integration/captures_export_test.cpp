// From captures to a fine-tuning set, end to end: the real gateway in front of the mock
// upstream writes capture logs (whole and streamed answers, tool calls, redactions, two logs
// from two runs), one frame is damaged, and the real `tarvo-captures export` turns the logs into
// JSON lines that each follow OpenAI's fine-tuning rules. Also: its progress display under a
// pseudo-terminal, and plain lines when standard error is not a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/fine_tuning_format.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string chat = "/v1/chat/completions";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The two logs' size as the progress line shows it.
std::string total_text_of(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1000.0);
  return text;
}

json user_says(const std::string& text) {
  return json::array({{{"role", "user"}, {"content", text}}});
}

json request(json messages, json mock, bool stream = false) {
  json body = {{"model", "m1"}, {"messages", std::move(messages)}, {"mock", std::move(mock)}};
  if (stream) body["stream"] = true;
  return body;
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramRun captures(const std::vector<std::string>& args) {
  ChildProcess p(TARVO_CAPTURES_BIN, args);
  ProgramRun run;
  run.status = p.wait_exit(60s).value_or(-1);
  run.out = p.stdout_text();
  run.err = p.stderr_text();
  return run;
}

// One gateway run with capture on, sending `bodies` in order and waiting until each capture
// is stored.
void capture_with_gateway(const MockUpstream& mock, const fs::path& log, const fs::path& key,
                          const std::vector<std::pair<json, std::string>>& bodies) {
  Gateway gw({"--upstream", mock.url(), "--capture", log.string(), "--key", key.string()},
             plain_log_env("warn,tarvo_gateway::proxy=debug"));
  for (const auto& [body, id] : bodies) {
    auto r = http_request(gw.port(), "POST", chat, body.dump(), {{"x-request-id", id}});
    ASSERT_EQ(r.status, 200) << id;
    ASSERT_TRUE(r.complete) << id;
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count_of(gw.process().stderr_text(), "capture stored") < bodies.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << gw.process().stderr_text();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count_of(gw.process().stderr_text(), "WARN"), 0U) << gw.process().stderr_text();
}

class CapturesExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    MockUpstream mock;
    const json tools =
        json::array({{{"type", "function"},
                      {"function",
                       {{"name", "lookup_order"},
                        {"description", "Finds an order"},
                        {"parameters",
                         {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}}}}}}});
    json with_tools =
        request(json::array({{{"role", "system"}, {"content", "You answer about orders."}},
                             {{"role", "user"}, {"content", "Where is order 17?"}},
                             {{"role", "assistant"}, {"content", "Which e-mail did you use?"}},
                             {{"role", "user"}, {"content", "ann@example.com"}}}),
                {{"text", "It ships today."}});
    with_tools["tools"] = tools;
    json tool_call = request(user_says("find order 9"), {{"text", ""}, {"tool", "lookup_order"}});
    tool_call["tools"] = tools;
    capture_with_gateway(
        mock, first_log(), key(),
        {{request(user_says("write to bob@example.org, card 4111 1111 1111 1111"),
                  {{"text", "done"}}),
          "whole-redacted"},
         {request(user_says("count to three"), {{"chunks", 3}, {"text", "ab"}}, true), "stream"},
         {with_tools, "tools"},
         {tool_call, "tool-call"},
         {request(user_says("stream a tool call"), {{"chunks", 2}, {"text", ""}, {"tool", "x"}},
                  true),
          "stream-tool-call"}});
    // A second run of the gateway, into a second log under the same key; its first frame is
    // damaged afterwards.
    capture_with_gateway(mock, second_log(), key(),
                         {{request(user_says("lost to damage"), {{"text", "gone"}}), "damaged"},
                          {request(user_says("count to three"), {{"text", "three"}}), "again"},
                          {request(user_says("say nothing"), {{"text", ""}}), "empty"}});
    std::string second = read_file(second_log());
    second[40] = static_cast<char>(second[40] ^ 0x01);
    std::ofstream(second_log(), std::ios::binary | std::ios::trunc) << second;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path first_log() { return *dir_ / "one.log"; }
  static fs::path second_log() { return *dir_ / "two.log"; }
  static fs::path key() { return *dir_ / "c.key"; }
  static std::string total_text() {
    return total_text_of(fs::file_size(first_log()) + fs::file_size(second_log()));
  }

  ProgramRun run_export(std::vector<std::string> args) const {
    std::vector<std::string> all = {"export", "--key", key().string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(first_log().string());
    all.push_back(second_log().string());
    return captures(all);
  }

  static TempDir* dir_;
};

TempDir* CapturesExport::dir_ = nullptr;

TEST_F(CapturesExport, ChatLinesFollowTheFineTuningRulesAndKeepWhatWasSent) {
  const fs::path out = *dir_ / "train.jsonl";
  ProgramRun run = run_export({"--out", out.string()});
  // The damaged frame is reported as the reader reports it, and makes the status 1.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const auto err = lines_of(run.err);
  ASSERT_EQ(err.size(), 3U) << run.err;
  EXPECT_EQ(err[0], "error: " + second_log().string() +
                        ": frame at offset 0 does not open \u2014 wrong key or damaged frame");
  EXPECT_EQ(err[1].rfind("error: " + second_log().string() + ": skipped ", 0), 0U) << err[1];
  EXPECT_EQ(err[2].rfind("export: 4 lines written, skipped 3 (tool calls without arguments 2, "
                         "empty answer 1), 7 frames read, ",
                         0),
            0U)
      << err[2];
  EXPECT_EQ(count_of(run.err, "\x1b"), 0U);

  const auto lines = lines_of(read_file(out));
  ASSERT_EQ(lines.size(), 4U);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(fine_tuning_problem(line), "");
  }
  // Whole answer, redacted on the way into the log.
  EXPECT_EQ(json::parse(lines[0]),
            json::parse(R"({"messages":[{"content":"write to <EMAIL>, card <CARD>","role":"user"},
                {"role":"assistant","content":"done"}]})"));
  // A streamed answer's text, put together from its chunks.
  EXPECT_EQ(json::parse(lines[1])["messages"].back(),
            json::parse(R"({"role":"assistant","content":"ababab"})"));
  // A conversation with tools: every message in order, the tools kept whole.
  const json with_tools = json::parse(lines[2]);
  ASSERT_EQ(with_tools["messages"].size(), 5U);
  EXPECT_EQ(with_tools["messages"][3]["content"], "<EMAIL>");
  EXPECT_EQ(with_tools["messages"][4]["content"], "It ships today.");
  EXPECT_EQ(with_tools["tools"][0]["function"]["name"], "lookup_order");
  EXPECT_EQ(with_tools["tools"][0]["function"]["parameters"]["properties"]["id"]["type"], "string");
  // From the second log, after the damaged frame.
  EXPECT_EQ(json::parse(lines[3])["messages"].back()["content"], "three");

  // Only --drop-redacted leaves the redacted captures out.
  ProgramRun clean = run_export({"--drop-redacted"});
  EXPECT_EQ(lines_of(clean.out).size(), 2U) << clean.err;
  EXPECT_NE(clean.err.find("redacted 2"), std::string::npos) << clean.err;
}

TEST_F(CapturesExport, PromptsKeepEveryRequestForReplay) {
  ProgramRun run = run_export({"--format", "prompts", "--dedupe"});
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  // Seven requests read, "count to three" twice.
  ASSERT_EQ(lines.size(), 6U) << run.err;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(fine_tuning_problem(line, true), "");
    EXPECT_NE(json::parse(line)["messages"].back()["role"], "assistant");
  }
  EXPECT_NE(run.err.find("skipped 1 (duplicate 1)"), std::string::npos) << run.err;
}

TEST_F(CapturesExport, HoldoutAndSampleFromTheProgram) {
  const fs::path train = *dir_ / "h-train.jsonl";
  const fs::path held = *dir_ / "h-held.jsonl";
  ProgramRun whole = run_export({"--format=prompts"});
  ProgramRun split = run_export({"--format=prompts", "--holdout", "50", "--holdout-out",
                                 held.string(), "--out", train.string()});
  EXPECT_EQ(split.status, 1);
  auto together = lines_of(read_file(train));
  const auto held_lines = lines_of(read_file(held));
  together.insert(together.end(), held_lines.begin(), held_lines.end());
  std::sort(together.begin(), together.end());
  auto all = lines_of(whole.out);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(together, all);
  // The same prompt on the same side: "count to three" was asked in both logs.
  const auto side_of = [&](const std::string& prompt) { return count_of(read_file(held), prompt); };
  EXPECT_TRUE(side_of("count to three") == 0 || side_of("count to three") == 2);
  EXPECT_EQ(fs::status(train).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ProgramRun one = run_export({"--format=prompts", "--sample", "3", "--seed", "11"});
  ProgramRun two = run_export({"--format=prompts", "--sample", "3", "--seed", "11"});
  EXPECT_EQ(lines_of(one.out).size(), 3U);
  EXPECT_EQ(one.out, two.out);
  EXPECT_NE(one.err.find("3 lines written, sampled from 7"), std::string::npos) << one.err;
}

TEST_F(CapturesExport, RefusesToOverwriteALogAndExplainsUsage) {
  const std::string before = read_file(first_log());
  ProgramRun run = captures(
      {"export", "--key", key().string(), "--out", first_log().string(), first_log().string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(first_log().string() + " is a capture log to read"), std::string::npos);
  EXPECT_NE(run.err.find("usage: tarvo-captures export [OPTIONS] --key KEYFILE LOG..."),
            std::string::npos);
  EXPECT_EQ(read_file(first_log()), before);

  ProgramRun missing =
      captures({"export", "--key", key().string(), (*dir_ / "absent.log").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open the capture log"), std::string::npos);
  ProgramRun help = captures({"export", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tarvo-captures export", 0), 0U);
}

// Runs the export with standard error on a pseudo-terminal; returns what the terminal got.
std::string export_on_a_terminal(const std::vector<std::string>& args, int& status) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The lines go to a file; only standard error stays on the terminal.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> argv;
    std::string program = TARVO_CAPTURES_BIN;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  std::string seen;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone and closed the terminal
    seen.append(buf, static_cast<std::size_t>(n));
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(master);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return seen;
}

TEST_F(CapturesExport, ProgressIsDrawnInPlaceOnATerminalOnly) {
  int status = -1;
  const std::string shown = export_on_a_terminal(
      {"export", "--key", key().string(), first_log().string(), second_log().string()}, status);
  EXPECT_EQ(status, 1);
  // Drawn at the start with the total, erased before each error line and before the summary.
  EXPECT_EQ(shown.rfind("\r0.0 of " + total_text() + " kB (0%), 0 frames, 0 lines\x1b[K", 0), 0U)
      << shown;
  EXPECT_NE(shown.find("\r\x1b[Kerror: " + second_log().string() + ": frame at offset 0"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\r\x1b[Kexport: 4 lines written"), std::string::npos) << shown;

  // Not a terminal: whole lines only.
  ProgramRun plain = run_export({});
  for (char c : plain.err) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace tarvo::test
