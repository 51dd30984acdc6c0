#include "proxy/capture_pipeline.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/redact/extract.hpp"
#include "common/guarded.hpp"
#include "main/log.hpp"
#include "proxy/app_state.hpp"

namespace tarvo::proxy {
namespace {
constexpr std::string_view log_target = "tarvo_gateway::proxy";
}  // namespace

struct CapturePipeline::Core {
  struct Waiting {
    capture::Capture capture;
    std::optional<std::string> whole_answer;  // read into the capture on the pool
    std::size_t weight = 0;
  };
  struct Backlog {
    std::deque<Waiting> waiting;  // handed over, not yet taken by a job
    std::size_t running = 0;      // jobs on the pool
    std::size_t bytes = 0;        // weight of the waiting and the running captures
  };

  Core(std::shared_ptr<capture::CaptureStore> s, asio::thread_pool::executor_type p, Caps c)
      : store(std::move(s)), pool(std::move(p)), caps(c) {}

  std::shared_ptr<capture::CaptureStore> store;
  asio::thread_pool::executor_type pool;
  Caps caps;
  Guarded<Backlog> backlog;
};

namespace {

using Core = CapturePipeline::Core;
using Waiting = Core::Waiting;

void log_task_failed(std::string_view why) {
  log::warn(log_target, "capture task failed", {{"error", why}});
}

// Completes one capture (the text and tool calls of a whole answer are read here, off the
// request path), appends it and logs the outcome; nothing escapes.
void append_and_log(capture::CaptureStore& store, Waiting waiting) {
  try {
    capture::Capture& capture = waiting.capture;
    if (waiting.whole_answer) {
      capture::AnswerParts answer = capture::body_parts(*waiting.whole_answer);
      capture.response = std::move(answer.text);
      capture.tool_calls = std::move(answer.tool_calls);
      waiting.whole_answer.reset();
    }
    auto appended = store.append(std::move(capture));
    if (appended.ok()) {
      log::debug(log_target, "capture stored",
                 {{"redacted", static_cast<unsigned long long>(appended->total())}});
    } else {
      log_capture_not_stored(appended.error().message());
    }
  } catch (const std::exception& e) {
    log_task_failed(e.what());
  } catch (...) {
    log_task_failed("the capture task ended with an unknown exception");
  }
}

// One job on the blocking pool: appends the capture it was started with, then keeps taking
// waiting captures until none is left. A job that the pool drops without running it (the pool
// shut down) reports its capture, and every capture still waiting, as failed.
class AppendJob {
 public:
  AppendJob(std::shared_ptr<Core> core, Waiting first)
      : core_(std::move(core)), first_(std::make_unique<Waiting>(std::move(first))) {}
  AppendJob(AppendJob&&) noexcept = default;
  AppendJob& operator=(AppendJob&&) = delete;
  AppendJob(const AppendJob&) = delete;
  AppendJob& operator=(const AppendJob&) = delete;
  ~AppendJob() {
    if (core_) abandon();
  }

  void operator()() {
    const std::shared_ptr<Core> core = std::move(core_);
    std::unique_ptr<Waiting> next = std::move(first_);
    while (next) {
      const std::size_t weight = next->weight;
      append_and_log(*core->store, std::move(*next));
      next.reset();
      auto backlog = core->backlog.lock();
      backlog->bytes -= weight;
      if (backlog->waiting.empty()) {
        --backlog->running;
      } else {
        next = std::make_unique<Waiting>(std::move(backlog->waiting.front()));
        backlog->waiting.pop_front();
      }
    }
  }

 private:
  void abandon() noexcept {
    std::size_t dropped = 1;
    {
      auto backlog = core_->backlog.lock();
      backlog->bytes -= first_->weight;
      for (const auto& waiting : backlog->waiting) backlog->bytes -= waiting.weight;
      dropped += backlog->waiting.size();
      backlog->waiting.clear();
      --backlog->running;
    }
    for (std::size_t i = 0; i < dropped; ++i) {
      log_task_failed("the blocking pool shut down before the capture was written");
    }
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<Waiting> first_;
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

std::size_t json_weight(const nlohmann::json& root) {
  struct Level {
    nlohmann::json::const_iterator it;
    nlohmann::json::const_iterator end;
    bool object;
  };
  std::vector<Level> stack;
  std::size_t total = 0;
  auto visit = [&](const nlohmann::json& value) {
    total += sizeof(nlohmann::json);
    if (value.is_string()) {
      total += sizeof(std::string) + value.get_ref<const std::string&>().size();
    } else if (value.is_binary()) {
      total += value.get_binary().size();
    } else if (value.is_structured() && !value.empty()) {
      if (value.is_array()) total += value.size() * sizeof(nlohmann::json);
      stack.push_back({value.cbegin(), value.cend(), value.is_object()});
    }
  };
  visit(root);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.it == level.end) {
      stack.pop_back();
      continue;
    }
    const auto it = level.it++;
    if (level.object) total += member_overhead + it.key().size();
    visit(*it);  // may push a level: `level` is not used after this
  }
  return total;
}

}  // namespace

CapturePipeline::CapturePipeline(std::shared_ptr<capture::CaptureStore> store,
                                 asio::thread_pool::executor_type pool, Caps caps)
    : core_(std::make_shared<Core>(std::move(store), std::move(pool), caps)) {
  if (core_->caps.jobs == 0) core_->caps.jobs = 1;
}

void CapturePipeline::submit(capture::Capture capture, std::optional<std::string> whole_answer) {
  const std::size_t weight =
      capture_weight(capture) + (whole_answer ? whole_answer->size() : std::size_t{0});
  std::size_t held_captures = 0;
  std::size_t held_bytes = 0;
  bool start = false;
  bool delayed = false;
  {
    auto backlog = core_->backlog.lock();
    held_captures = backlog->waiting.size() + backlog->running;
    held_bytes = backlog->bytes;
    const bool full = held_captures >= core_->caps.captures ||
                      (held_captures > 0 && held_bytes + weight > core_->caps.bytes);
    if (!full) {
      backlog->bytes += weight;
      // The first job waits a little, so that the captures of a busy moment go in one batch;
      // more run at once only when the backlog has grown long.
      if (backlog->running == 0) {
        delayed = core_->caps.linger.count() > 0;
      } else if (backlog->running >= core_->caps.jobs ||
                 backlog->waiting.size() < limits::capture_batch) {
        backlog->waiting.push_back({std::move(capture), std::move(whole_answer), weight});
        return;
      }
      ++backlog->running;
      start = true;
    }
  }
  if (start) {
    AppendJob job(core_, {std::move(capture), std::move(whole_answer), weight});
    if (!delayed) {
      asio::post(core_->pool, std::move(job));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(core_->pool, core_->caps.linger);
    timer->async_wait(
        [timer, job = std::move(job)](const boost::system::error_code&) mutable { job(); });
    return;
  }
  log_capture_not_stored(backlog_full(held_captures, held_bytes, core_->caps));
}

const std::shared_ptr<capture::CaptureStore>& CapturePipeline::store() const {
  return core_->store;
}

void AppState::attach_capture(std::shared_ptr<capture::CaptureStore> store) {
  capture_.emplace(std::move(store), blocking_->get_executor());
}

void AppState::capture(capture::Capture capture, std::optional<std::string> whole_answer) {
  if (capture_) capture_->submit(std::move(capture), std::move(whole_answer));
}

std::size_t capture_weight(const capture::Capture& capture) {
  std::size_t total = sizeof(capture::Capture) + capture.request_id.size() + capture.model.size() +
                      capture.backend.size() + capture.response.size();
  for (const auto& name : capture.tool_calls) total += sizeof(std::string) + name.size();
  if (capture.response_format) total += capture.response_format->size();
  return total + json_weight(capture.messages) + json_weight(capture.tools);
}

void log_capture_not_stored(std::string_view error) {
  log::warn(log_target, "capture not stored", {{"error", error}});
}

void set_token_counts(capture::Capture& capture, const meter::Metered& metered) {
  if (const auto* reported = std::get_if<meter::Reported>(&metered.form)) {
    capture.prompt_tokens = reported->prompt_tokens;
    capture.completion_tokens = reported->completion_tokens;
  } else {
    capture.prompt_tokens.reset();
    capture.completion_tokens.reset();
  }
}

}  // namespace tarvo::proxy
