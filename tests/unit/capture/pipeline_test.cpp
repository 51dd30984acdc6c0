/*
 * Drives the capture pipeline from hand-over to file: submit queues a capture, a job on the thread
 * pool redacts and appends it to the store, and a log line reports the outcome. The tests then
 * read both ends, the log through CapturedLog and the file through walk_file. They join or drain
 * the pool before looking, because the work happens on its threads. HeldPool blocks those threads
 * so that a backlog builds up in a known state, which the tests of order and caps depend on. The
 * last tests check capture_weight and set_token_counts directly, without a pool.
 */
#include "capture/pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "store/store_fixture.hpp"

namespace tarvo::capture {
namespace {

using capture::testing::ScratchDir;
using capture::testing::test_key;
using capture::testing::walk_file;

// Log lines written while it lives, with every proxy event (DEBUG included) let through.
class CapturedLog {
 public:
  CapturedLog() {
    // The filter is process-wide, so the destructor sets it back to plain warn and DEBUG lines do
    // not reach later tests.
    log::init(log::Options{*log::Filter::parse("warn,tarvo_gateway::proxy=debug"), false});
    ::testing::internal::CaptureStderr();
  }
  ~CapturedLog() {
    log::flush();  // lines are written by the logger's own thread
    // GoogleTest allows one stderr capture at a time. If a test leaves early without calling
    // take(), the capture must be ended here or the next CapturedLog could not begin its own.
    if (!taken_) ::testing::internal::GetCapturedStderr();
    log::init(log::Options{*log::Filter::parse("warn"), false});
  }
  // A copy would end the same capture a second time.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Call it once, after the pool has been joined: it ends the capture, and lines logged later are
  // not in the result. The flush brings in lines still waiting in the logger's thread.
  std::string take() {
    taken_ = true;
    log::flush();
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Captures reported not stored: one line each, or (past the logger's limit on a warning
// repeated within a second) counted in its summary line.
std::size_t not_stored(const std::string& text, const std::string& error) {
  // The closing quote is left off, so error matches as a prefix. A caller that wants the whole
  // error adds the quote itself.
  std::size_t n = count_of(text, "capture not stored error=\"" + error);
  const std::string summary = "repeated lines not written message=\"capture not stored\" count=";
  for (auto at = text.find(summary); at != std::string::npos; at = text.find(summary, at + 1)) {
    // The conversion stops at the first character that is not a digit, so taking 20 characters is
    // enough to cover the number. The summary does not name the error, so its count is added
    // whatever error was asked for; use this only where a single kind is expected.
    n += std::stoul(text.substr(at + summary.size(), 20));
  }
  return n;
}

// The default content has nothing to redact, so such a capture logs redacted=0. Captures whose ids
// have the same length weigh the same, which the byte cap test relies on.
capture::Capture capture_of(std::string request_id, std::string content = "hi") {
  capture::Capture c;
  c.request_id = std::move(request_id);
  c.model = "m";
  c.backend = "incumbent";
  c.messages = nlohmann::json::array({{{"role", "user"}, {"content", std::move(content)}}});
  c.response = "hello";
  return c;
}

// A blocking pool whose threads are all held by a task until `release`, so that what the
// pipeline hands it waits deterministically.
class HeldPool {
 public:
  explicit HeldPool(std::size_t threads) : pool_(threads) {
    // A started task keeps its thread until the gate opens, so waiting for each one to start
    // before posting the next proves that another thread was taken. When the constructor returns,
    // no thread is free.
    for (std::size_t i = 0; i < threads; ++i) {
      std::promise<void> started;
      auto running = started.get_future();
      asio::post(pool_, [gate = gate_, s = std::move(started)]() mutable {
        s.set_value();
        gate.wait();
      });
      running.wait();
    }
  }
  // The pool's destructor joins its threads, which would wait for ever on a closed gate. This also
  // covers a test that leaves early.
  ~HeldPool() { release(); }

  asio::thread_pool& pool() { return pool_; }
  void release() {
    // Setting a promise twice throws, and release runs again from the destructor after a test has
    // called it.
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  // Must come after open_, which it is made from. Tasks hold their own copies of this shared
  // future, so one set_value wakes them all.
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
  asio::thread_pool pool_;
};

struct Stored {
  std::shared_ptr<capture::CaptureStore> store;
  std::filesystem::path path;
};

Stored open_store(const ScratchDir& dir) {
  Stored s{std::make_shared<capture::CaptureStore>(dir / "captures.log", test_key(3)),
           dir / "captures.log"};
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The key
  // must be the one given to walk_file later.
  EXPECT_TRUE(s.store->open().ok());
  return s;
}

TEST(CapturePipeline, StoresEachCaptureAndLogsItsRedactionCount) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  CapturedLog log;
  {
    // With two threads the order of the two frames is not fixed, so the loop below finds capture a
    // by its id instead of its position.
    asio::thread_pool pool(2);
    CapturePipeline pipeline(store, pool.get_executor());
    pipeline.submit(capture_of("a",
                               "mail ann@example.com and bob@example.org, card "
                               "4111 1111 1111 1111"));
    pipeline.submit(capture_of("b"));
    pool.join();
  }
  const std::string text = log.take();
  // Two addresses and one card number make 3; the other capture holds only "hi" and makes 0.
  EXPECT_EQ(count_of(text, "DEBUG tarvo_gateway::proxy: capture stored redacted=3"), 1u) << text;
  EXPECT_EQ(count_of(text, "DEBUG tarvo_gateway::proxy: capture stored redacted=0"), 1u) << text;
  EXPECT_EQ(count_of(text, "WARN"), 0u) << text;

  auto walk = walk_file(path, test_key(3));
  ASSERT_EQ(walk.frames.size(), 2u);
  EXPECT_TRUE(walk.faults.empty());
  for (const auto& frame : walk.frames) {
    auto record = nlohmann::json::parse(frame.record);
    if (record["request_id"] != "a") continue;
    EXPECT_EQ(record["messages"][0]["content"], "mail <EMAIL> and <EMAIL>, card <CARD>");
    EXPECT_EQ(record["redacted"]["counts"], nlohmann::json({{"email", 2}, {"card_number", 1}}));
  }
}

TEST(CapturePipeline, ARefusedCaptureIsLoggedAndWritesNothing) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  CapturedLog log;
  {
    asio::thread_pool pool(1);
    CapturePipeline pipeline(store, pool.get_executor());
    capture::Capture big = capture_of("big");
    // One byte past the limit, the smallest response that is refused. The warning is expected to
    // contain that size.
    big.response.assign(limits::redact_scan_limit + 1, 'x');
    pipeline.submit(std::move(big));
    pool.join();
  }
  const std::string text = log.take();
  EXPECT_NE(text.find("WARN tarvo_gateway::proxy: capture not stored error=\"capture dropped: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::to_string(limits::redact_scan_limit + 1)), std::string::npos) << text;
  // The file is there because open_store created it; a size of 0 shows that the refused capture
  // did not leave even part of a frame.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// A whole answer handed over as bytes is read on the pool: its text (redacted like any answer)
// and its tool names end up in the frame; answers that are not JSON give an empty response.
TEST(CapturePipeline, ReadsAWholeAnswerHandedOverAsBytes) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  {
    // The checks below index the frames by position, which needs the single thread.
    asio::thread_pool pool(1);
    CapturePipeline pipeline(store, pool.get_executor());
    pipeline.submit(capture_of("json"),
                    R"({"choices":[{"message":{"content":"write to ann@example.com",)"
                    R"("tool_calls":[{"function":{"name":"lookup_order"}}]}}]})");
    pipeline.submit(capture_of("not json"), std::string("<html>busy</html>"));
    pool.join();
  }
  auto walk = walk_file(path, test_key(3));
  ASSERT_EQ(walk.frames.size(), 2u);
  auto first = nlohmann::json::parse(walk.frames[0].record);
  EXPECT_EQ(first["response"], "write to <EMAIL>");
  EXPECT_EQ(first["tool_calls"], nlohmann::json::array({"lookup_order"}));
  auto second = nlohmann::json::parse(walk.frames[1].record);
  // capture_of had set the response to "hello", so an empty value shows that the handed-over bytes
  // replace it even when they cannot be read.
  EXPECT_EQ(second["response"], "");
  EXPECT_EQ(second["tool_calls"], nlohmann::json::array());
}

TEST(CapturePipeline, WritesInHandOverOrderWithOneJob) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  {
    HeldPool held(1);
    // The caps are, in order, the captures waiting, their total bytes and the jobs at once. Twenty
    // captures stay well below the first, so a missing frame cannot be blamed on a drop.
    CapturePipeline pipeline(store, held.pool().get_executor(), {100, 1 << 30, 1});
    for (int i = 0; i < 20; ++i) pipeline.submit(capture_of(std::to_string(i)));
    held.release();
    held.pool().join();
  }
  auto walk = walk_file(path, test_key(3));
  ASSERT_EQ(walk.frames.size(), 20u);
  for (std::size_t i = 0; i < walk.frames.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(walk.frames[i].record)["request_id"], std::to_string(i));
  }
}

TEST(CapturePipeline, ALongBacklogIsWrittenWholeBySeveralJobs) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  // More than one batch per job, so the jobs have to go on after their first batch. The product
  // must stay within the count cap of 1000 below, or the surplus would be dropped.
  const int count = 3 * static_cast<int>(limits::capture_batch);
  {
    HeldPool held(2);
    CapturePipeline pipeline(store, held.pool().get_executor(), {1000, 1 << 30, 2});
    for (int i = 0; i < count; ++i) pipeline.submit(capture_of(std::to_string(i)));
    held.release();
    held.pool().join();
  }
  auto walk = walk_file(path, test_key(3));
  EXPECT_TRUE(walk.faults.empty());
  // Two jobs may interleave, so order is not checked. No id seen twice, together with the total
  // below, means that each capture was written exactly once.
  std::vector<bool> seen(count, false);
  for (const auto& frame : walk.frames) {
    const int i = std::stoi(nlohmann::json::parse(frame.record)["request_id"].get<std::string>());
    ASSERT_FALSE(seen[i]) << i;
    seen[i] = true;
  }
  EXPECT_EQ(walk.frames.size(), static_cast<std::size_t>(count));
}

// Threads hand captures over while jobs start and end: none is left behind by a job that
// ended just as it came.
TEST(CapturePipeline, ConcurrentHandOversAreAllWritten) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  constexpr int threads = 4;
  constexpr int each = 400;
  {
    asio::thread_pool pool(2);
    CapturePipeline pipeline(store, pool.get_executor(),
                             {100000, 1 << 30, 2, std::chrono::milliseconds(0)});
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
      submitters.emplace_back([&pipeline, t] {
        for (int i = 0; i < each; ++i) {
          // Each thread has its own range of ids: thread 2 at i = 5 submits 805. The 1600 captures
          // are far below the count cap.
          pipeline.submit(capture_of(std::to_string(t * each + i)));
          if (i % 50 == 0) std::this_thread::yield();
        }
      });
    }
    // The submitters must finish first: once the pool has been joined it has no threads left to
    // run a job posted later.
    for (auto& s : submitters) s.join();
    pool.join();
  }
  auto walk = walk_file(path, test_key(3));
  EXPECT_TRUE(walk.faults.empty());
  EXPECT_EQ(walk.frames.size(), static_cast<std::size_t>(threads * each));
}

TEST(CapturePipeline, DropsCapturesBeyondTheBacklogCaps) {
  // The ids 0 to 5 used below are one character long, so this weight holds for each of the six
  // captures.
  const std::size_t weight = capture_weight(capture_of("0"));
  struct Case {
    const char* name;
    CapturePipeline::Caps caps;
    std::size_t accepted;  // of 6 captures handed over while the pool is held
  };
  // The byte cap is two and a half weights: two captures fit and a third would reach three
  // weights, so 2 are accepted. With a cap of 1 byte the first still gets in because the backlog
  // is empty, and the other five are refused.
  const Case cases[] = {
      {"count cap", {3, 1 << 30, 1}, 3},
      {"count cap with several jobs", {4, 1 << 30, 2}, 4},
      {"byte cap", {100, 2 * weight + weight / 2, 1}, 2},
      // An empty backlog takes one capture, however large.
      {"one capture above the byte cap", {100, 1, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto [store, path] = open_store(dir);
    CapturedLog log;
    {
      // While the pool is held nothing leaves the backlog, so the number accepted depends on the
      // caps alone and not on timing.
      HeldPool held(2);
      CapturePipeline pipeline(store, held.pool().get_executor(), c.caps);
      for (int i = 0; i < 6; ++i) pipeline.submit(capture_of(std::to_string(i)));
      held.release();
      held.pool().join();
    }
    const std::string text = log.take();
    EXPECT_EQ(not_stored(text, "capture backlog full \u2014 "), 6 - c.accepted) << text;
    EXPECT_EQ(count_of(text, "capture stored redacted=0"), c.accepted) << text;
    auto walk = walk_file(path, test_key(3));
    ASSERT_EQ(walk.frames.size(), c.accepted);
    for (std::size_t i = 0; i < c.accepted; ++i) {
      // The first ones handed over are the ones kept.
      EXPECT_LT(
          std::stoi(nlohmann::json::parse(walk.frames[i].record)["request_id"].get<std::string>()),
          static_cast<int>(c.accepted));
    }
  }
}

// A write that fails (the log is a node of the kernel's full device: every write is refused)
// reports each capture written with it not stored, with the store's error, and gives their
// places in the backlog back: the next captures are taken, not dropped as a full backlog.
TEST(CapturePipeline, AFailedWriteReportsEveryCaptureInItAndGivesTheirPlacesBack) {
  ScratchDir dir;
  const auto path = dir / "captures.log";
  // Making a device node needs a privilege that ordinary users and many containers lack, so the
  // test is skipped there rather than failed.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  auto store = std::make_shared<capture::CaptureStore>(path, test_key(3));
  ASSERT_TRUE(store->open().ok());
  CapturedLog log;
  {
    HeldPool held(1);
    CapturePipeline pipeline(store, held.pool().get_executor(),
                             {3, 1 << 30, 1, std::chrono::milliseconds(0)});
    // Three captures fill the count cap exactly, so any place not given back would make the next
    // round fail with a full backlog.
    for (int i = 0; i < 3; ++i) pipeline.submit(capture_of(std::to_string(i)));
    held.release();
    std::promise<void> written;  // the pool's one thread runs this after the job
    // The promise is a local captured by reference, which is sound because the wait on the next
    // line outlasts the task.
    asio::post(held.pool(), [&written] { written.set_value(); });
    written.get_future().wait();
    for (int i = 3; i < 6; ++i) pipeline.submit(capture_of(std::to_string(i)));
    held.pool().join();
  }
  const std::string text = log.take();
  // Three captures from each round make 6. The quote after the path requires the error to end
  // there.
  EXPECT_EQ(not_stored(text, "append capture failed for " + path.string() + "\""), 6u) << text;
  EXPECT_EQ(count_of(text, "capture backlog full"), 0u) << text;
  EXPECT_EQ(count_of(text, "capture stored"), 0u) << text;
}

TEST(CapturePipeline, ABacklogThatDrainedTakesCapturesAgain) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  CapturedLog log;
  asio::thread_pool pool(1);
  // With room for a single capture, each submit after the first succeeds only if the one before it
  // has left the backlog.
  CapturePipeline pipeline(store, pool.get_executor(),
                           {1, 1 << 30, 1, std::chrono::milliseconds(0)});
  for (int i = 0; i < 5; ++i) {
    pipeline.submit(capture_of(std::to_string(i)));
    // Wait until the frame is in the log: the backlog is empty again once the job has logged.
    std::promise<void> drained;
    // The single thread runs tasks in the order they were posted, so this one runs after the job
    // that submit posted.
    asio::post(pool, [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
  pool.join();
  EXPECT_EQ(walk_file(path, test_key(3)).frames.size(), 5u);
  EXPECT_EQ(count_of(log.take(), "capture not stored"), 0u);
}

TEST(CapturePipeline, CapturesThePoolDropsAreReportedAsFailedTasks) {
  ScratchDir dir;
  auto [store, path] = open_store(dir);
  CapturedLog log;
  {
    // Held by pointer so that the pool can be destroyed while the pipeline is still alive.
    auto held = std::make_unique<HeldPool>(1);
    CapturePipeline pipeline(store, held->pool().get_executor(), {100, 1 << 30, 1});
    pipeline.submit(capture_of("posted"));
    pipeline.submit(capture_of("waiting"));
    // Stopping has to come before the release. Otherwise the freed thread could pick up the queued
    // job and write the captures.
    held->pool().stop();
    // Stopping does not interrupt a running task, so the gate must still open or the join would
    // not return.
    held->release();
    held->pool().join();
    held.reset();  // destroys the job that never ran
  }
  const std::string text = log.take();
  // Both captures are reported, the one whose hand-over posted the job and the one merely waiting
  // behind it.
  EXPECT_EQ(count_of(text,
                     "WARN tarvo_gateway::proxy: capture task failed error=\"the blocking "
                     "pool shut down before the capture was written\""),
            2u)
      << text;
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(CaptureWeight, CountsTextsAndJsonWithoutRecursion) {
  capture::Capture empty;
  const std::size_t base = capture_weight(empty);

  capture::Capture long_message = capture_of("r", std::string(1 << 20, 'a'));
  // The checks are lower bounds above an empty capture, so the fixed overhead may change without
  // breaking them.
  EXPECT_GE(capture_weight(long_message), base + (1u << 20));

  capture::Capture long_answer;
  long_answer.response.assign(1 << 20, 'b');
  EXPECT_GE(capture_weight(long_answer), base + (1u << 20));

  capture::Capture many_members;
  for (int i = 0; i < 1000; ++i) many_members.tools["key" + std::to_string(i)] = i;
  // The shortest keys, "key0" to "key9", have 4 characters, so each member adds at least one JSON
  // value and 4 bytes.
  EXPECT_GE(capture_weight(many_members), base + 1000 * (sizeof(nlohmann::json) + 4));

  // Nesting far deeper than any recursion could take.
  const std::size_t depth = 200000;
  capture::Capture deep;
  // The parsed value is moved in. Copying it would recurse once per level and could exhaust the
  // stack before the weight is taken.
  deep.messages = nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_GE(capture_weight(deep), base + depth * sizeof(nlohmann::json));
}

TEST(CaptureTokens, TakesBothCountsOnlyWhenReported) {
  capture::Capture c;
  set_token_counts(c, meter::Metered{meter::Reported{12, 34}});
  EXPECT_EQ(c.prompt_tokens, 12u);
  EXPECT_EQ(c.completion_tokens, 34u);
  // Uses the same capture again on purpose: the earlier 12 and 34 must be cleared, and the 7 must
  // not show up as either count.
  set_token_counts(c, meter::Metered{meter::Unreported{7}});
  EXPECT_FALSE(c.prompt_tokens.has_value());
  EXPECT_FALSE(c.completion_tokens.has_value());
}

}  // namespace
}  // namespace tarvo::capture
