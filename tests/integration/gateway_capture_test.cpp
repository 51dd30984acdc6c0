// Capture end to end: the real gateway in front of the mock upstream (or a scripted backend),
// writing a real capture log that the real tarvo-captures reader opens again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a gateway process over HTTP and checks what its captures leave behind: the log and key
// files, the lines on standard error and the records a separate reader process prints. A typical
// test starts a gateway in front of a mock upstream, sends requests, waits for their outcomes and
// then reads the log back with the key. The wait matters because an HTTP answer does not show that
// its capture has been dealt with; the outcome line on standard error does. Start-up tests compare
// exit status and messages instead, and the crash tests edit the log's bytes between two gateway
// runs.
const std::string chat = "/v1/chat/completions";
// Closes the expected message of each refused start below, so a change to the gateway's wording
// shows up in all of those tests at once.
const std::string hint = "       pass --no-capture to run as a plain proxy instead.\n";

// Permission bits including setuid, setgid and sticky. A failed stat gives 0xFFFF, which lies
// outside the 07777 mask, so a missing file can never compare equal to an expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, the same as an empty file, so check existence separately where that matters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The order is whatever the directory iterator gives, so callers should rely on the count or sort
// first. A missing directory throws.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// The "mock" object travels inside the request and tells the mock upstream how to answer (text,
// tool, chunks, delay). "stream" is left out entirely for a whole answer instead of being sent as
// false.
std::string body_of(json messages, json mock, bool stream = false) {
  json body = {{"model", "m1"}, {"messages", std::move(messages)}, {"mock", std::move(mock)}};
  if (stream) body["stream"] = true;
  return body.dump();
}

// A one-message conversation. The innermost pairs become one JSON object and json::array wraps it,
// so the result is [{"role":"user","content":text}].
json user_says(const std::string& text) {
  return json::array({{{"role", "user"}, {"content", text}}});
}

// Waits until the gateway has logged `n` capture outcomes in all (stored or not).
bool wait_for_outcomes(ChildProcess& gw, std::size_t n) {
  // A steady clock keeps the 20 s limit independent of changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string err = gw.stderr_text();
    // Neither phrase contains the other, so no line is counted twice. The count covers the whole
    // life of the process, so n is a running total, not the number since the last call. Stored
    // captures are logged at debug level: without tarvo_gateway::proxy=debug in the log filter
    // they stay invisible and this wait times out.
    if (count_of(err, "capture stored") + count_of(err, "capture not stored") >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What one run of the reader gave. A status of -1 means it did not exit in time, which keeps a
// hang apart from a normal exit status.
struct ReadBack {
  int status = -1;
  std::vector<json> records;
  std::string errors;
};

// The log as the operator's reader prints it.
ReadBack read_back(const fs::path& key, const fs::path& log) {
  ChildProcess reader(TARVO_CAPTURES_BIN, {"--key", key.string(), log.string()});
  ReadBack out;
  // The exit is awaited before the output is parsed, so the records come from a finished run and
  // not from half a line.
  out.status = reader.wait_exit(20s).value_or(-1);
  std::istringstream lines(reader.stdout_text());
  // The reader prints one JSON object per line. Any other line makes json::parse throw, which
  // fails the calling test.
  for (std::string line; std::getline(lines, line);) out.records.push_back(json::parse(line));
  out.errors = reader.stderr_text();
  return out;
}

// The pointer leads into back.records, so it is valid only while that ReadBack lives and its
// vector is unchanged. The first match wins, and nullptr means no such id. Each record must have a
// request_id, since indexing a const json object does not add a missing key.
const json* record_with_id(const ReadBack& back, const std::string& id) {
  for (const auto& r : back.records) {
    if (r["request_id"] == id) return &r;
  }
  return nullptr;
}

// No capture option is passed, so the default file names land in the working directory, which is
// the temporary one. Both gateways run there, so the second finds the files of the first.
TEST(GatewayCaptureStart, CaptureIsOnByDefault) {
  MockUpstream mock;
  TempDir dir;
  {
    Gateway gw({"--upstream", mock.url()}, plain_log_env("info"), dir.path().string());
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with". The other banner checks use the same form.
    EXPECT_EQ(gw.process().stdout_text().rfind(
                  "  capture   tarvo-captures.log (key: tarvo-captures.key)\n  upstream  ", 0),
              0u)
        << gw.process().stdout_text();
    // The logger writes on its own thread: the line may follow the first accepted connection.
    EXPECT_TRUE(gw.process().wait_for_stderr(
        "INFO tarvo_gateway::capture::store: generated a capture key path=\"tarvo-captures.key\"",
        10s))
        << gw.process().stderr_text();
  }
  const fs::path key = dir / "tarvo-captures.key";
  const fs::path log = dir / "tarvo-captures.log";
  ASSERT_TRUE(fs::exists(key));
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(log), 0600u);
  // The log exists from the start, before any request, and is empty: there is no file header that
  // a reader would have to skip.
  EXPECT_EQ(fs::file_size(log), 0u);

  // A second start reads the same key and writes it again nowhere.
  const std::string key_bytes = read_file(key);
  Gateway again({"--upstream", mock.url()}, plain_log_env("info"), dir.path().string());
  EXPECT_EQ(again.process().stderr_text().find("generated a capture key"), std::string::npos);
  EXPECT_EQ(read_file(key), key_bytes);
}

TEST(GatewayCaptureStart, NoCaptureWritesNothing) {
  MockUpstream mock;
  TempDir dir;
  // A key path is given along with --no-capture to show that the key is not created either. Debug
  // level makes the later search for "capture" on standard error cover the quieter messages too.
  Gateway gw({"--upstream", mock.url(), "--key", (dir / "k.key").string(), "--no-capture"},
             plain_log_env("debug"), dir.path().string());
  EXPECT_EQ(gw.process().stdout_text().rfind("  capture   off (--no-capture)\n", 0), 0u);
  EXPECT_EQ(http_request(gw.port(), "POST", chat, body_of(user_says("a@b.example"), json::object()))
                .status,
            200);
  EXPECT_EQ(http_request(gw.port(), "POST", chat,
                         body_of(user_says("hi"), {{"chunks", 2}}, /*stream=*/true))
                .status,
            200);
  // Both requests must have been recorded before the directory is checked; otherwise an empty
  // directory could just mean that the gateway had not got that far.
  wait_for_records(gw.port(), 2);
  EXPECT_TRUE(entries_of(dir.path()).empty());
  EXPECT_EQ(gw.process().stderr_text().find("capture"), std::string::npos)
      << gw.process().stderr_text();
}

TEST(GatewayCaptureStart, UnusableKeyOrLogStopsTheStartWithStatus2) {
  // A regular file stands where a directory is needed. Creating something beneath it fails even
  // for root, which a test based on permission bits would not ensure.
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  const std::string file = (dir / "file").string();
  // `error` is compared exactly, with the hint appended, so nothing else may appear on standard
  // error. `absent` names files that must not exist after the refused start.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the first line of standard error
    std::vector<std::string> absent;
  };
  // The key cases that list a log in `absent` pin the order of start-up: a key failure must come
  // before the log is created. Where no --key is given, the key path is the log's with its
  // extension replaced, so c.log leads to c.key. In the escaping case the quote and line break are
  // printed as \" and \n, which keeps the error on one line.
  const Case cases[] = {
      {"key under a regular file",
       {"--capture", (dir / "c1.log").string(), "--key", file + "/k.key"},
       "error: cannot create or read the capture key at \"" + file +
           "/k.key\": create key dir "
           "failed for " +
           file + "\n",
       {"c1.log"}},
      {"key under /proc (the default key path of the log)",
       {"--capture", "/proc/tarvo-capture-test/c.log"},
       "error: cannot create or read the capture key at \"/proc/tarvo-capture-test/c.key\": "
       "create key dir failed for /proc/tarvo-capture-test\n",
       {}},
      {"a path with a quote and a line break is written escaped",
       {"--capture", (dir / "c2.log").string(), "--key", file + "/we\"ird\n.key"},
       "error: cannot create or read the capture key at \"" + file +
           "/we\\\"ird\\n.key\": " + "create key dir failed for " + file + "\n",
       {"c2.log"}},
      {"a key file of the wrong length is not replaced",
       {"--capture", (dir / "c3.log").string(), "--key", file},
       "error: cannot create or read the capture key at \"" + file +
           "\": check key length "
           "failed for " +
           file + "\n",
       {"c3.log"}},
      {"log under a regular file",
       {"--capture", file + "/c.log", "--key", (dir / "k4.key").string()},
       "error: the capture log at \"" + file +
           "/c.log\" is not writable: create capture dir "
           "failed for " +
           file + "\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream address is only there to complete the arguments; each of these starts ends
    // before a request is sent.
    std::vector<std::string> args{"--upstream", "http://127.0.0.1:9/v1", "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess gw(TARVO_GATEWAY_BIN, args, plain_log_env("warn"), dir.path().string());
    // If the process is still running after 20 s the result holds no value and differs from 2, so
    // a gateway that starts after all fails here.
    EXPECT_EQ(gw.wait_exit(20s), 2);
    EXPECT_EQ(gw.stderr_text(), c.error + hint);
    EXPECT_EQ(gw.stdout_text(), "");
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  // The same file also served as the key of the wrong length, so this shows that a rejected key
  // keeps its contents.
  EXPECT_EQ(read_file(dir / "file"), "x");
}

// The rule under test is about users outside the owner and group: 0640 is accepted although the
// group can read it, while 0644 is refused.
TEST(GatewayCaptureStart, AKeyOthersCanReadIsRefusedWithTheFix) {
  TempDir dir;
  struct Case {
    unsigned mode;
    bool accepted;
  };
  for (const Case c : {Case{0644, false}, Case{0600, true}, Case{0640, true}}) {
    SCOPED_TRACE(c.mode);
    // The number in the name is the mode in decimal, so 0644 gives k420.key and 0600 gives
    // k384.key. Each mode thus gets its own key and log.
    const fs::path key = dir / ("k" + std::to_string(c.mode) + ".key");
    const fs::path log = dir / ("c" + std::to_string(c.mode) + ".log");
    { std::ofstream(key, std::ios::binary) << std::string(32, 'k'); }
    // Setting the mode explicitly after the write makes it exact whatever the umask of the test
    // run.
    fs::permissions(key, static_cast<fs::perms>(c.mode));
    const std::vector<std::string> args{
        "--upstream", "http://127.0.0.1:9/v1", "--capture", log.string(), "--key", key.string()};
    if (c.accepted) {
      Gateway gw(args, plain_log_env("warn"), dir.path().string());
      EXPECT_EQ(gw.process().stdout_text().rfind("  capture   " + log.string(), 0), 0u);
    } else {
      std::vector<std::string> with_port = args;
      with_port.insert(with_port.end(), {"--port", "0"});
      ChildProcess gw(TARVO_GATEWAY_BIN, with_port, plain_log_env("warn"), dir.path().string());
      EXPECT_EQ(gw.wait_exit(20s), 2);
      EXPECT_EQ(gw.stderr_text(), "error: cannot create or read the capture key at \"" +
                                      key.string() + "\": check key permissions failed for " +
                                      key.string() +
                                      "\n       other users can read or write this key; keep it to "
                                      "its owner with: chmod 600 \"" +
                                      key.string() + "\"\n" + hint);
      EXPECT_EQ(gw.stdout_text(), "");
      // A refused key leaves no log behind, as with the other key failures.
      EXPECT_FALSE(fs::exists(log));
    }
    // Accepted or refused, the gateway leaves the mode alone; it tells the operator the chmod
    // command and does not run it.
    EXPECT_EQ(mode_of(key), c.mode);
  }
}

// One gateway with capture on (every proxy event logged), for the exchanges below.
class GatewayCapture : public ::testing::Test {
 protected:
  // No --key is passed, so key_ has to match the default derived from the log path. The "caps"
  // directory does not exist yet unless a test makes it, so the gateway creates it.
  void start(const std::string& upstream) {
    gw_ = std::make_unique<Gateway>(
        std::vector<std::string>{"--upstream", upstream, "--capture", log_.string()},
        plain_log_env("warn,tarvo_gateway::proxy=debug"));
  }
  // Reads the log while the gateway still has it open, so call wait_for_outcomes first or the
  // newest records may be absent.
  ReadBack back() const { return read_back(key_, log_); }

  // The order of these members matters. log_ and key_ are built from dir_, so it must come first,
  // and gw_ comes last so that the gateway is destroyed before the directory it writes to.
  TempDir dir_;
  fs::path log_ = dir_ / "caps" / "c.log";
  fs::path key_ = dir_ / "caps" / "c.key";
  std::unique_ptr<Gateway> gw_;
};

TEST_F(GatewayCapture, WholeAndStreamedExchangesAreStoredRedacted) {
  MockUpstream mock;
  start(mock.url());
  json whole = json::parse(
      body_of(user_says("write to ann@example.com or bob@example.org, card 4111 1111 1111 1111"),
              {{"text", "done"}, {"tool", "lookup"}}));
  // Added to the parsed body because body_of has no parameters for them. The record keeps "tools"
  // as sent but reduces response_format to its type string.
  whole["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "lookup"}}}}});
  whole["response_format"] = {{"type", "json_object"}};
  auto r = http_request(gw_->port(), "POST", chat, whole.dump(), {{"x-request-id", "r-whole"}});
  ASSERT_EQ(r.status, 200);
  r = http_request(gw_->port(), "POST", chat,
                   body_of(user_says("call me at alice@example.net"),
                           {{"chunks", 3}, {"text", "ab"}, {"tool", "search"}}, true),
                   {{"x-request-id", "r-stream"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.complete);
  ASSERT_TRUE(wait_for_outcomes(gw_->process(), 2));
  const std::string err = gw_->process().stderr_text();
  // Two e-mail addresses and one card number make 3; the streamed request has a single address.
  // The count is a sum over kinds, which the record splits up again under "redacted".
  EXPECT_EQ(count_of(err, "DEBUG tarvo_gateway::proxy: capture stored redacted=3"), 1u) << err;
  EXPECT_EQ(count_of(err, "DEBUG tarvo_gateway::proxy: capture stored redacted=1"), 1u) << err;
  EXPECT_EQ(count_of(err, "WARN"), 0u) << err;

  ReadBack got = back();
  EXPECT_EQ(got.status, 0) << got.errors;
  ASSERT_EQ(got.records.size(), 2u);
  const json* w = record_with_id(got, "r-whole");
  ASSERT_NE(w, nullptr);
  json expected = json::parse(R"({"request_id":"r-whole","model":"m1","backend":"incumbent",
      "messages":[{"content":"write to <EMAIL> or <EMAIL>, card <CARD>","role":"user"}],
      "response":"done","prompt_tokens":10,"completion_tokens":1,"duration_ms":0,
      "tools":[{"function":{"name":"lookup"},"type":"function"}],"tool_calls":["lookup"],
      "response_format":"json_object","redacted":{"counts":{"email":2,"card_number":1}}})");
  // The duration varies from run to run, so the actual value is copied in. All other fields are
  // compared as a whole, and an extra or missing field fails the test.
  expected["duration_ms"] = (*w)["duration_ms"];
  EXPECT_EQ(*w, expected);
  const json* s = record_with_id(got, "r-stream");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["messages"][0]["content"], "call me at <EMAIL>");
  // Three chunks of "ab" are joined into one text, so a streamed answer is stored in the same form
  // as a whole one.
  EXPECT_EQ((*s)["response"], "ababab");
  EXPECT_EQ((*s)["tool_calls"], json::array({"search"}));
  EXPECT_EQ((*s)["prompt_tokens"], 10);
  EXPECT_EQ((*s)["completion_tokens"], 3);
  // Fields the client did not send are present with the value null rather than left out.
  EXPECT_EQ((*s)["tools"], nullptr);
  EXPECT_EQ((*s)["response_format"], nullptr);
}

// A client's strings are kept at most limits::kept_client_string bytes long, cut between
// characters, in every record; the backends still get the client's bytes unchanged.
TEST_F(GatewayCapture, LongClientStringsAreCutInEveryRecordButForwardedWhole) {
  MockUpstream incumbent;
  MockUpstream candidate;
  // Started by hand because start() takes no candidate. The candidate receives mirrored copies of
  // the requests, which gives a third kind of record to check.
  gw_ = std::make_unique<Gateway>(
      std::vector<std::string>{"--upstream", incumbent.url(), "--candidate", candidate.url(),
                               "--capture", log_.string()},
      plain_log_env("warn,tarvo_gateway::proxy=debug"));
  const std::size_t cap = limits::kept_client_string;
  // "a" then two-byte characters: the cap falls inside one, so the cut backs off by a byte.
  std::string model = "a";
  while (model.size() < 4 * cap) model += "\xc3\xa9";
  // One byte short of the cap. With a cap of 8, for example, "a" and three two-byte characters
  // make 7 bytes and a fourth would need 9. This holds for any even cap; an odd one would be
  // filled exactly.
  const std::string kept_model = model.substr(0, cap - 1);
  // One-byte characters only, so the id is cut exactly at the cap, with no backing off.
  const std::string id(3 * cap, 'r');
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    json body = json::parse(body_of(user_says("hi"), {{"text", "ok"}}, stream));
    body["model"] = model;
    const std::string sent = body.dump();
    auto r = http_request(gw_->port(), "POST", chat, sent, {{"x-request-id", id}});
    ASSERT_EQ(r.status, 200);
    // Compares the raw bytes, not parsed JSON, so even a harmless rewrite of the body on its way
    // to the upstream would fail.
    EXPECT_EQ(incumbent.requests().back()["body"], sent);
  }
  ASSERT_TRUE(wait_for_outcomes(gw_->process(), 2));
  for (const json& record : wait_for_records(gw_->port(), 2)) EXPECT_EQ(record["model"], kept_model);
  // The client's answer does not show that the mirrored copies are done, so they are awaited
  // before the candidate's requests are examined.
  const json mirrors = wait_for_mirrors(gw_->port(), 2);
  ASSERT_EQ(mirrors.size(), 2u) << mirrors.dump();
  for (const json& mirror : mirrors) EXPECT_EQ(mirror["model"], kept_model);
  for (const json& seen : candidate.requests()) {
    EXPECT_EQ(json::parse(seen["body"].get<std::string>())["model"], model);
  }
  ReadBack got = back();
  ASSERT_EQ(got.records.size(), 2u) << got.errors;
  for (const json& capture : got.records) {
    EXPECT_EQ(capture["model"], kept_model);
    EXPECT_EQ(capture["request_id"], id.substr(0, cap));
  }
}

TEST_F(GatewayCapture, AClientThatLeavesMidStreamLeavesItsPartialTranscript) {
  MockUpstream mock;
  start(mock.url());
  {
    HttpConnection c(gw_->port());
    // 1000 chunks 20 ms apart take about 20 s, so the stream is far from its end when the client
    // closes after seeing two.
    c.send_request(
        "POST", chat,
        body_of(user_says("hi"), {{"chunks", 1000}, {"text", "x"}, {"delay_ms", 20}}, true),
        {{"x-request-id", "r-left"}});
    ASSERT_EQ(c.read_head().status, 200);
    // Text is gathered across reads because one read need not hold a whole marker.
    std::string seen;
    while (count_of(seen, "\"content\":\"x\"") < 2) seen += c.read_chunk().value_or("");
    c.close();
  }
  ASSERT_TRUE(wait_for_outcomes(gw_->process(), 1));
  ReadBack got = back();
  EXPECT_EQ(got.status, 0) << got.errors;
  ASSERT_EQ(got.records.size(), 1u);
  const json& r = got.records[0];
  EXPECT_EQ(r["request_id"], "r-left");
  const std::string text = r["response"];
  // The exact length is not fixed: the gateway may have taken in more chunks than the client read
  // before it noticed the close. It must hold at least the two the client saw and fewer than all
  // 1000.
  EXPECT_GE(text.size(), 2u);
  EXPECT_LT(text.size(), 1000u);
  EXPECT_EQ(text, std::string(text.size(), 'x'));
  EXPECT_EQ(r["prompt_tokens"], nullptr);  // the usage chunk never came
  EXPECT_EQ(r["completion_tokens"], nullptr);
}

TEST_F(GatewayCapture, AnAnswerAboveTheScanLimitIsNotStored) {
  // A whole answer whose content is one byte above the limit, written by hand.
  const std::size_t over = limits::redact_scan_limit + 1;
  const std::string answer =
      json({{"choices", json::array({{{"message", {{"content", std::string(over, 'a')}}}}})}})
          .dump();
  // The loop answers request after request on the same connection. The handler refers to `answer`,
  // which is declared earlier and therefore outlives the backend.
  FakeBackend backend([&](FakeConnection& c) {
    while (c.read_request()) {
      c.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
             std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
  });
  MockUpstream mock;
  struct Case {
    const char* name;
    std::string upstream;
    std::string body;
    std::size_t length;
  };
  // A stream of 65 chunks of 64 KiB of text: 4,259,840 bytes in all.
  const std::size_t piece = 64 * 1024;
  const Case cases[] = {
      {"whole answer", backend.url(), body_of(user_says("hi"), json::object()), over},
      {"streamed answer", mock.url(),
       body_of(user_says("hi"), {{"chunks", 65}, {"text", std::string(piece, 'b')}}, true),
       65 * piece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the empty log checked below belongs to this gateway alone.
    TempDir dir;
    gw_ = std::make_unique<Gateway>(
        std::vector<std::string>{"--upstream", c.upstream, "--capture", (dir / "c.log").string()},
        plain_log_env("warn,tarvo_gateway::proxy=debug"));
    auto r = http_request(gw_->port(), "POST", chat, c.body);
    // The limit concerns the capture only: the client still gets its complete answer.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    ASSERT_TRUE(wait_for_outcomes(gw_->process(), 1));
    EXPECT_NE(gw_->process().stderr_text().find(
                  "WARN tarvo_gateway::proxy: capture not stored error=\"capture dropped: text "
                  "is " +
                  std::to_string(c.length) +
                  " bytes, above the 4194304 scan limit; capture "
                  "dropped\""),
              std::string::npos)
        << gw_->process().stderr_text();
    EXPECT_EQ(fs::file_size(dir / "c.log"), 0u);
    EXPECT_EQ(wait_for_records(gw_->port(), 1).size(), 1u);  // the request is still recorded
    // The gateway must go before the loop's directory does; left in gw_, it would outlive the
    // directory.
    gw_.reset();
  }
}

// Runs `start` with the process's file-size limit at `bytes` and SIGXFSZ ignored, both of which
// a child inherits; restores them for this process afterwards.
template <class Start>
void with_file_size_limit(rlim_t bytes, Start start) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which makes the restoring possible.
  limited.rlim_cur = bytes;
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ ends a process that writes past its limit. Ignored, the write fails with
  // EFBIG instead, and unlike a handler an ignored signal stays ignored across exec, so the
  // gateway sees an ordinary write error.
  ignore.sa_handler = SIG_IGN;
  // The signal is ignored before the limit is lowered and restored after it is raised, so this
  // process is never under the small limit with the fatal default in force.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  start();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

TEST_F(GatewayCapture, FailingWritesDropCapturesButNotRequestsAndTheLogStaysWalkable) {
  // The log stops growing at 2000 bytes: the first frames fit, a frame that would cross the
  // limit is written in part and cut off again, and every later one fails the same way.
  MockUpstream mock;
  // The gateway keeps the limit it inherited for its whole life, while the test process has its
  // own back as soon as start returns.
  with_file_size_limit(2000, [&] { start(mock.url()); });
  const int requests = 12;
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE(i);
    auto r = http_request(gw_->port(), "POST", chat,
                          body_of(user_says("message number " + std::to_string(i)),
                                  {{"text", "answer " + std::to_string(i)}}, i % 2 == 1),
                          {{"x-request-id", "r" + std::to_string(i)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    // Waiting after each request means one capture is settled before the next is sent. The order
    // check at the end of the test depends on this.
    ASSERT_TRUE(wait_for_outcomes(gw_->process(), static_cast<std::size_t>(i + 1)));
  }
  EXPECT_EQ(wait_for_records(gw_->port(), requests).size(), static_cast<std::size_t>(requests));

  const std::string err = gw_->process().stderr_text();
  const std::size_t stored = count_of(err, "capture stored redacted=0");
  const std::size_t failed = count_of(
      err, "WARN tarvo_gateway::proxy: capture not stored error=\"append capture failed for " +
               log_.string() + "\"");
  EXPECT_GE(stored, 1u) << err;
  EXPECT_GE(failed, 1u) << err;
  // Each request has exactly one outcome, so no capture vanishes without a line in the log.
  EXPECT_EQ(stored + failed, static_cast<std::size_t>(requests)) << err;

  // Only whole frames are left, the stored ones, in the order they were sent.
  EXPECT_LE(fs::file_size(log_), 2000u);
  ReadBack got = back();
  // A clean exit from the reader shows that no partly written frame was left at the end.
  EXPECT_EQ(got.status, 0) << got.errors;
  EXPECT_EQ(got.records.size(), stored);
  int last = -1;
  for (const auto& record : got.records) {
    // The number follows the "r" of the id, so "r7" gives 7. Ids must rise but may have gaps where
    // captures were dropped.
    const int n = std::stoi(record["request_id"].get<std::string>().substr(1));
    EXPECT_GT(n, last);
    last = n;
  }
}

TEST_F(GatewayCapture, ALogOnAFullDeviceDropsEveryCaptureAndServesOn) {
  // A private node of the kernel's full device: opened fine, every write fails with ENOSPC.
  fs::create_directories(log_.parent_path());
  // Making a device node needs privileges that many test environments lack, hence the skip instead
  // of a failure.
  if (::mknod(log_.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  MockUpstream mock;
  start(mock.url());
  const int requests = 4;
  for (int i = 0; i < requests; ++i) {
    auto r = http_request(gw_->port(), "POST", chat,
                          body_of(user_says("hi"), json::object(), i % 2 == 1));
    EXPECT_EQ(r.status, 200);
  }
  ASSERT_TRUE(wait_for_outcomes(gw_->process(), requests));
  const std::string err = gw_->process().stderr_text();
  EXPECT_EQ(
      count_of(err, "capture not stored error=\"append capture failed for " + log_.string() + "\""),
      static_cast<std::size_t>(requests))
      << err;
  // The log is not read back here, and back() must not be added: reading this device yields zero
  // bytes without end.
  EXPECT_EQ(wait_for_records(gw_->port(), requests).size(), static_cast<std::size_t>(requests));
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// Three exchanges with ids `<prefix>0..2` through `gw`, each stored before this returns.
void send_three(Gateway& gw, const std::string& prefix, std::size_t outcomes_before) {
  // The middle exchange is streamed and the other two are whole, so both kinds of frame end up in
  // the log.
  for (int i = 0; i < 3; ++i) {
    const std::string id = prefix + std::to_string(i);
    auto r = http_request(gw.port(), "POST", chat,
                          body_of(user_says("note " + id), {{"text", "answer " + id}}, i == 1),
                          {{"x-request-id", id}});
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.complete);
  }
  // outcomes_before is what this process has logged already, since the wait counts from its start.
  // A newly started gateway begins at 0 even on an old log.
  ASSERT_TRUE(wait_for_outcomes(gw.process(), outcomes_before + 3));
}

// Keeps the order of the log, so comparing the result checks order and duplicates as well as
// presence.
std::vector<std::string> ids_of(const ReadBack& back) {
  std::vector<std::string> ids;
  for (const auto& r : back.records) ids.push_back(r["request_id"]);
  return ids;
}

TEST(GatewayCaptureCrash, ADamagedTailIsRepairedAtStartAndNothingIntactIsLost) {
  MockUpstream mock;
  std::string random(777, '\0');
  std::uint32_t state = 99;
  for (char& c : random) {
    // A fixed seed gives the same bytes on every run, and unsigned arithmetic wraps at 32 bits.
    // The top byte is used because the low bits of such a generator repeat quickly. From 99 the
    // first state is 1178692198, whose top byte is 70.
    state = state * 1664525U + 1013904223U;
    c = static_cast<char>(state >> 24);
  }
  // `damage` edits the log's bytes in place; `last` is the offset where the third frame begins.
  struct Case {
    const char* name;
    std::function<void(std::string&, std::uint64_t last)> damage;
    bool cut;                      // whether start-up cuts anything
    std::vector<std::string> old;  // the old ids read back afterwards
  };
  const std::vector<std::string> three = {"old0", "old1", "old2"};
  const std::vector<std::string> two = {"old0", "old1"};
  // A cut on a boundary looks just like a log that only ever had two frames, so there is nothing
  // to repair. The next two leave part of the third frame, which is lost. The appended bytes
  // follow three whole frames, so all three survive; zeros would read as a length of 0 and must
  // still not pass for a frame.
  const std::vector<Case> cases = {
      {"cut exactly on a frame boundary",
       [](std::string& b, std::uint64_t last) { b.resize(last); }, false, two},
      {"cut inside the last header",
       [](std::string& b, std::uint64_t last) { b.resize(last + 13); }, true, two},
      {"cut inside the last body", [](std::string& b, std::uint64_t) { b.resize(b.size() - 50); },
       true, two},
      {"4 KiB of zeros appended",
       [](std::string& b, std::uint64_t) { b += std::string(4096, '\0'); }, true, three},
      {"random bytes appended", [&](std::string& b, std::uint64_t) { b += random; }, true, three},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "c.log";
    const fs::path key = dir / "c.key";
    const std::vector<std::string> args{"--upstream", mock.url(), "--capture", log.string()};
    const auto env = plain_log_env("warn,tarvo_gateway::proxy=debug");
    {
      Gateway gw(args, env);
      send_three(gw, "old", 0);
      // Killed right after its third outcome, so frames reported as stored must already be in the
      // file. The read below checks that before any damage is done.
      gw.process().kill();
    }
    const ReadBack before = read_back(key, log);
    ASSERT_EQ(ids_of(before), three);
    std::string bytes = read_file(log);
    // The last frame's offset, from the frames' lengths.
    std::uint64_t at = 0;
    std::uint64_t last_start = 0;
    while (at < bytes.size()) {
      last_start = at;
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      // A frame starts with its body length as four bytes, lowest first, and takes 28 bytes beyond
      // that length. The bytes 2C 01 00 00 mean 300, so the next frame starts 328 bytes on. The
      // cast keeps the top byte from being shifted into the sign bit of an int.
      at += 28 + (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    }
    c.damage(bytes, last_start);
    { std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes; }

    // Without a repair the whole damaged file must survive; otherwise this is replaced by the
    // offset the gateway reports.
    std::uint64_t keep = bytes.size();
    {
      Gateway gw(args, env);
      send_three(gw, "new", 0);
      const std::string err = gw.process().stderr_text();
      EXPECT_EQ(count_of(err, "capture log tail repaired"), c.cut ? 1u : 0u) << err;
      if (c.cut) {
        const std::size_t o = err.find("offset=");
        ASSERT_NE(o, std::string::npos);
        // Skips the 7 characters of "offset=", and stoull stops at the space after the number.
        keep = std::stoull(err.substr(o + 7));
        const fs::path torn = log.string() + ".torn-" + std::to_string(keep);
        EXPECT_NE(err.find("WARN tarvo_gateway::capture::store: capture log tail repaired path=\"" +
                           log.string() + "\" offset=" + std::to_string(keep) +
                           " bytes=" + std::to_string(bytes.size() - keep) + " saved_to=\"" +
                           torn.string() + "\""),
                  std::string::npos)
            << err;
        // Nothing is thrown away: the file beside the log holds exactly the bytes cut from it, so
        // the two together give back the damaged log.
        EXPECT_EQ(read_file(torn), bytes.substr(keep));
        EXPECT_EQ(mode_of(torn), 0600u);
      }
      gw.process().kill();
    }
    const ReadBack after = read_back(key, log);
    EXPECT_EQ(after.status, 0) << after.errors;
    // New frames must follow straight after the kept ones. Bytes left between them would stop the
    // reader from reaching the new records.
    auto expected = c.old;
    expected.insert(expected.end(), {"new0", "new1", "new2"});
    EXPECT_EQ(ids_of(after), expected);
    // The kept part is unchanged byte for byte: the repair cuts and appends but does not rewrite
    // intact frames.
    EXPECT_EQ(read_file(log).substr(0, keep), bytes.substr(0, keep));
  }
}

TEST(GatewayCaptureCrash, ALogOfAnotherKeyStopsTheStartAndIsLeftAlone) {
  MockUpstream mock;
  TempDir dir;
  const fs::path log = dir / "c.log";
  {
    Gateway gw({"--upstream", mock.url(), "--capture", log.string(), "--key",
                (dir / "first.key").string()},
               plain_log_env("warn,tarvo_gateway::proxy=debug"));
    send_three(gw, "old", 0);
  }
  const std::string bytes = read_file(log);
  // This key does not exist yet. The gateway generates it before it finds that the log does not
  // open with it, which is why three files are counted at the end.
  const fs::path other = dir / "other.key";
  ChildProcess gw(
      TARVO_GATEWAY_BIN,
      {"--upstream", mock.url(), "--port", "0", "--capture", log.string(), "--key", other.string()},
      plain_log_env("warn"), dir.path().string());
  EXPECT_EQ(gw.wait_exit(20s), 2);
  EXPECT_EQ(gw.stderr_text(),
            "error: the capture log at \"" + log.string() + "\" does not open with the key at \"" +
                other.string() +
                "\": it was written with another key, and appending would mix two keys in one "
                "log; nothing was changed.\n       pass the log's own key with --key, or move "
                "the log away to start a new one.\n" +
                hint);
  // Frames that fail to open under a wrong key must not be taken for a damaged tail, or the repair
  // would cut away the entire log.
  EXPECT_EQ(read_file(log), bytes);
  EXPECT_EQ(entries_of(dir.path()).size(), 3u);  // the log and the two keys
}

}  // namespace
}  // namespace tarvo::test
