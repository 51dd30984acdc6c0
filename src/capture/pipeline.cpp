#include "capture/pipeline.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/extract.hpp"
#include "common/handoff_stack.hpp"
#include "common/log.hpp"

namespace tarvo::capture {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";
}  // namespace

// The hand-over shares no lock between the threads that submit (workers) and the jobs (pool
// threads that run below the workers' priority): captures wait on a stack pushed with a
// compare-and-swap, and the counts are atomic. A worker touches the pool itself only to start a
// job, once per batch. Were a job holding a lock when taken off its core, every worker that
// wanted it would wait as long as the job does.
struct CapturePipeline::Core {
  struct Waiting {
    Capture capture;
    std::optional<std::string> whole_answer;  // read into the capture on the pool
    std::size_t weight = 0;
  };
  struct Node {
    Waiting waiting;
    Node* next = nullptr;
  };

  Core(std::shared_ptr<CaptureStore> s, asio::thread_pool::executor_type p, Caps c)
      : store(std::move(s)), pool(std::move(p)), caps(c) {}

  // Pushes `node`; returns the number now waiting.
  std::size_t push(Node* node) noexcept {
    stack.push(node);  // sequentially consistent: see AppendJob
    return waiting.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Takes every waiting capture, oldest first.
  Node* take_all() noexcept {
    std::size_t taken = 0;
    Node* oldest = stack.take_all(&taken);
    waiting.fetch_sub(taken, std::memory_order_relaxed);
    return oldest;
  }

  // Gives back what one capture held of the caps.
  void release(std::size_t weight) noexcept {
    held_bytes.fetch_sub(weight, std::memory_order_relaxed);
    held.fetch_sub(1, std::memory_order_release);
  }

  std::shared_ptr<CaptureStore> store;
  asio::thread_pool::executor_type pool;
  Caps caps;
  HandoffStack<Node> stack;                // handed over, not yet taken by a job
  std::atomic<std::size_t> waiting{0};     // on the stack
  std::atomic<std::size_t> held{0};        // handed over and not yet appended
  std::atomic<std::size_t> held_bytes{0};  // the weight of those
  std::atomic<std::size_t> running{0};     // jobs started and not yet ended
  std::atomic<bool> sync_waiting{false};   // a sync of the log is scheduled and not yet begun
};

namespace {

using Core = CapturePipeline::Core;
using Waiting = Core::Waiting;

// The process's capture outcomes (capture_outcomes), counted off the request path except for
// a capture dropped at a full backlog.
std::atomic<std::uint64_t> stored_total{0};
std::atomic<std::uint64_t> not_stored_total{0};

void log_task_failed(std::string_view why) {
  not_stored_total.fetch_add(1, std::memory_order_relaxed);
  log::warn(log_target, "capture task failed", {{"error", why}});
}

// Frames sealed by one job and not yet written, with what each capture held of the caps. The
// job writes them together (`flush`), then logs each capture's outcome and gives back its share.
class PendingWrite {
 public:
  explicit PendingWrite(Core& core) : core_(core) {}
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  ~PendingWrite() { flush(); }

  // Completes one capture (the text and tool calls of a whole answer are read here, off the
  // request path) and seals it; a capture that cannot be sealed is logged and given back at
  // once. Nothing escapes.
  void add(Waiting waiting) {
    try {
      Capture& capture = waiting.capture;
      if (waiting.whole_answer) {
        AnswerParts answer = body_parts(*waiting.whole_answer);
        capture.response = std::move(answer.text);
        capture.tool_calls = std::move(answer.tool_calls);
        waiting.whole_answer.reset();
      }
      auto sealed = core_.store->seal(std::move(capture));
      if (!sealed) {
        log_capture_not_stored(sealed.error().message());
        core_.release(waiting.weight);
        return;
      }
      frames_ += sealed->frame;
      entries_.push_back({waiting.weight, sealed->report.total()});
    } catch (const std::exception& e) {
      log_task_failed(e.what());
      core_.release(waiting.weight);
    } catch (...) {
      log_task_failed("the capture task ended with an unknown exception");
      core_.release(waiting.weight);
    }
  }

  [[nodiscard]] std::size_t bytes() const { return frames_.size(); }

  // Writes what is pending in one go and logs every capture's outcome.
  void flush() noexcept {
    if (entries_.empty()) return;
    std::optional<std::string> failure;
    try {
      auto written = core_.store->write_frames(frames_);
      if (!written) failure = written.error().message();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "the capture write ended with an unknown exception";
    }
    if (!failure) stored_total.fetch_add(entries_.size(), std::memory_order_relaxed);
    const bool tell_stored = !failure && log::enabled(log::Level::debug, log_target);
    for (const Entry& entry : entries_) {
      core_.release(entry.weight);
      try {
        if (failure) {
          log_capture_not_stored(*failure);
        } else if (tell_stored) {
          log::debug(log_target, "capture stored",
                     {{"redacted", static_cast<unsigned long long>(entry.redacted)}});
        }
      } catch (...) {  // only an allocation failure while logging: the outcome is not told
      }
    }
    frames_.clear();
    entries_.clear();
  }

 private:
  struct Entry {
    std::size_t weight;
    std::uint64_t redacted;
  };

  Core& core_;
  std::string frames_;
  std::vector<Entry> entries_;
};

// Has the log synced limits::capture_sync_interval from now, unless a sync is already waiting:
// every write is then on stable storage about that long after it was made, with one sync for all
// the writes of the interval. The sync runs on the pool and holds the log's lock only to take a
// handle, so writes go on meanwhile.
void schedule_sync(const std::shared_ptr<Core>& core) {
  if (core->sync_waiting.exchange(true)) return;
  try {
    auto timer = std::make_shared<asio::steady_timer>(core->pool, limits::capture_sync_interval);
    timer->async_wait([timer, core](const boost::system::error_code&) {
      core->sync_waiting.store(false);  // writes after this point need another sync
      try {
        if (auto synced = core->store->sync(); !synced) {
          log::warn(log_target, "capture log not synced", {{"error", synced.error().message()}});
        }
      } catch (...) {
        log::escaped(log::Level::warn, log_target, "capture log sync failed",
                     std::current_exception());
      }
    });
  } catch (...) {
    core->sync_waiting.store(false);
    log::escaped(log::Level::warn, log_target, "capture log sync failed", std::current_exception());
  }
}

// Tries to count one more running job; false when `limit` already run.
bool claim_job(Core& core, std::size_t limit) noexcept {
  std::size_t running = core.running.load();  // seq_cst: see AppendJob
  while (running < limit) {
    if (core.running.compare_exchange_weak(running, running + 1)) {
      return true;
    }
  }
  return false;
}

// One job on the blocking pool: appends waiting captures, oldest first, until none is left. A
// job that the pool drops without running it (the pool shut down) reports every capture still
// waiting as failed.
class AppendJob {
 public:
  explicit AppendJob(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  AppendJob(AppendJob&&) noexcept = default;
  AppendJob& operator=(AppendJob&&) = delete;
  AppendJob(const AppendJob&) = delete;
  AppendJob& operator=(const AppendJob&) = delete;
  ~AppendJob() {
    if (core_) abandon();
  }

  void operator()() {
    const std::shared_ptr<Core> core = std::move(core_);
    for (;;) {
      Core::Node* batch = core->take_all();
      if (batch == nullptr) {
        // A capture pushed after the take above may have seen this job running and started
        // none: look once more, and carry on if no other job has it. (Sequentially consistent,
        // with the push and the claim: either the pusher sees no job running, or this sees the
        // push.)
        core->running.fetch_sub(1);
        if (core->stack.empty() || !claim_job(*core, 1)) return;
        continue;
      }
      {
        PendingWrite pending(*core);
        while (batch != nullptr) {
          std::unique_ptr<Core::Node> node(batch);
          batch = batch->next;
          pending.add(std::move(node->waiting));
          node.reset();
          if (pending.bytes() >= limits::capture_write_bytes) pending.flush();
        }
      }
      schedule_sync(core);
    }
  }

 private:
  void abandon() noexcept {
    std::size_t dropped = 0;
    for (Core::Node* batch = core_->take_all(); batch != nullptr; ++dropped) {
      std::unique_ptr<Core::Node> node(batch);
      batch = batch->next;
      core_->release(node->waiting.weight);
    }
    core_->running.fetch_sub(1, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < dropped; ++i) {
      log_task_failed("the blocking pool shut down before the capture was written");
    }
  }

  std::shared_ptr<Core> core_;
};

std::string backlog_full(std::size_t captures, std::size_t bytes,
                         const CapturePipeline::Caps& caps) {
  return "capture backlog full \u2014 " + std::to_string(captures) + " captures holding about " +
         std::to_string(bytes) + " bytes wait to be written (at most " +
         std::to_string(caps.captures) + " captures or " + std::to_string(caps.bytes) + " bytes)";
}

// Rough heap cost of one object member beyond its key's characters and its value: the map's
// node and the key's string object.
constexpr std::size_t member_overhead = 64;

// Walks the containers directly (the library's own iterators cost several times more), one
// level per depth.
std::size_t json_weight(const nlohmann::json& root) {
  using json = nlohmann::json;
  struct Level {
    const json* item;  // arrays: the next element, up to `end`
    const json* end;
    json::object_t::const_iterator member;  // objects: the next member, up to `members_end`
    json::object_t::const_iterator members_end;
    bool object;
  };
  boost::container::small_vector<Level, 8> stack;  // chat messages nest three deep
  std::size_t total = 0;
  auto visit = [&](const json& value) {
    total += sizeof(json);
    switch (value.type()) {
      case json::value_t::string:
        total += sizeof(std::string) + value.get_ref<const std::string&>().size();
        break;
      case json::value_t::binary:
        total += value.get_binary().size();
        break;
      case json::value_t::array: {
        const auto& items = value.get_ref<const json::array_t&>();
        total += items.size() * sizeof(json);
        if (!items.empty()) {
          stack.push_back({items.data(), items.data() + items.size(), {}, {}, false});
        }
        break;
      }
      case json::value_t::object: {
        const auto& members = value.get_ref<const json::object_t&>();
        if (!members.empty()) {
          stack.push_back({nullptr, nullptr, members.begin(), members.end(), true});
        }
        break;
      }
      default:
        break;
    }
  };
  visit(root);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.object ? level.member == level.members_end : level.item == level.end) {
      stack.pop_back();
      continue;
    }
    if (level.object) {
      const auto& [key, value] = *level.member++;
      total += member_overhead + key.size();
      visit(value);  // may push a level: `level` is not used after this
    } else {
      visit(*level.item++);
    }
  }
  return total;
}

}  // namespace

CapturePipeline::CapturePipeline(std::shared_ptr<CaptureStore> store,
                                 asio::thread_pool::executor_type pool, Caps caps)
    : core_(std::make_shared<Core>(std::move(store), std::move(pool), caps)) {
  if (core_->caps.jobs == 0) core_->caps.jobs = 1;
}

void CapturePipeline::submit(Capture capture, std::optional<std::string> whole_answer) {
  Core& core = *core_;
  const std::size_t weight =
      capture_weight(capture) + (whole_answer ? whole_answer->size() : std::size_t{0});
  // Reserve a place under both caps; give it back when past either.
  const std::size_t held_captures = core.held.fetch_add(1, std::memory_order_acq_rel);
  const std::size_t held_bytes = core.held_bytes.fetch_add(weight, std::memory_order_relaxed);
  if (held_captures >= core.caps.captures ||
      (held_captures > 0 && held_bytes + weight > core.caps.bytes)) {
    core.release(weight);
    log_capture_not_stored(backlog_full(held_captures, held_bytes, core.caps));
    return;
  }
  const std::size_t waiting = core.push(
      new Core::Node{Waiting{std::move(capture), std::move(whole_answer), weight}, nullptr});

  // The first job waits a little, so that the captures of a busy moment go in one batch; more
  // run at once only when the backlog has grown long.
  const bool first = claim_job(core, 1);
  if (!first && (waiting < limits::capture_batch || !claim_job(core, core.caps.jobs))) return;
  AppendJob job(core_);
  if (!first || core.caps.linger.count() == 0) {
    asio::post(core.pool, std::move(job));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(core.pool, core.caps.linger);
  timer->async_wait(
      [timer, job = std::move(job)](const boost::system::error_code&) mutable { job(); });
}

std::size_t capture_weight(const Capture& capture) {
  std::size_t total = sizeof(Capture) + capture.request_id.size() + capture.model.size() +
                      capture.backend.size() + capture.response.size() +
                      capture.request_body.size();
  for (const auto& name : capture.tool_calls) total += sizeof(std::string) + name.size();
  if (capture.response_format) total += capture.response_format->size();
  return total + json_weight(capture.messages) + json_weight(capture.tools);
}

std::size_t CapturePipeline::backlog() const noexcept {
  return core_->held.load(std::memory_order_relaxed);
}

CaptureOutcomes capture_outcomes() noexcept {
  return {stored_total.load(std::memory_order_relaxed),
          not_stored_total.load(std::memory_order_relaxed)};
}

void log_capture_not_stored(std::string_view error) {
  not_stored_total.fetch_add(1, std::memory_order_relaxed);
  log::warn(log_target, "capture not stored", {{"error", error}});
}

void set_token_counts(Capture& capture, const meter::Metered& metered) {
  if (const auto* reported = std::get_if<meter::Reported>(&metered.form)) {
    capture.prompt_tokens = reported->prompt_tokens;
    capture.completion_tokens = reported->completion_tokens;
  } else {
    capture.prompt_tokens.reset();
    capture.completion_tokens.reset();
  }
}

}  // namespace tarvo::capture
