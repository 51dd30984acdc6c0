// tarvo-mock-upstream: a chat-completions backend for the integration tests, the browser test,
// the load benchmark and the demo. A real HTTP/1.1 server (keep-alive, one event loop per
// thread, no per-request logging) whose answers are steered by the optional "mock" object of
// each request body, so a test can script the backend through the gateway:
//
//   {"model":"m","stream":true,"messages":[...],
//    "mock":{"status":200,"chunks":3,"text":"hello","tool":"lookup","usage":true,
//            "delay_ms":0,"head_delay_ms":0,"cut_after":2,"hang":false,
//            "content_type":"text/plain","raw":"...",
//            "finish_reason":"stop","tool_arguments":"{}","drop_word":1,
//            "candidate":{...}}}
//
// Routes: POST <any path ending in /chat/completions> (the scripted answer), GET /metrics (a
// vLLM-style exposition), GET and DELETE /_mock/requests (what it received, for tests).
// It prints "listening 127.0.0.1:<port>" once bound and runs until killed. With
// --default-mock '{"hang":true}' every request whose body has no "mock" object follows that one
// instead (the benchmark's candidate that never answers, behind an incumbent that does).
// Answering as a candidate that differs from the incumbent: with --role candidate, the members of
// the request's "mock.candidate" object (any member of "mock") are applied over its "mock", so
// one request scripts both backends behind a gateway that mirrors it; with --variant JSON, that
// object is applied over every answer's script (the demo's candidate: a fixed "text", a word
// dropped with "drop_word" (the index of a space-separated word in the text), another "tool"
// or "tool_arguments", another "finish_reason").
// With --faults P about P percent of chat requests, picked at random, meet a fault instead of
// their script: a stall of one to three seconds before the head, a close with no answer, or a
// reset (RST) in the middle of a stream (the soak test's unreliable candidate).
//
// Order of an answer: "hang" (read, never answer) wins over everything; then "head_delay_ms";
// then "raw" (verbatim body); then a non-2xx "status" (the mock error body); then the whole
// answer or the stream. In a stream "delay_ms" comes before each content chunk, and "cut_after"
// closes the socket after that many content chunks, without the terminating chunk.

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "mock_limits.hpp"

namespace tarvo::mock {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto nothrow_awaitable = net::as_tuple(net::use_awaitable);

// ---------------------------------------------------------------------------------------------
// Command line

struct Options {
  std::uint16_t port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<std::string> metrics_file;
  std::optional<unsigned> metrics_status;
  // The metrics body sent this many times in one chunked answer; 0: without end, until the
  // client leaves (a scraper meeting a huge or endless exposition).
  std::optional<std::int64_t> metrics_repeat;
  std::int64_t metrics_delay_ms = 0;
  json default_mock;       // the "mock" object of bodies without one; null: none
  json variant;            // applied over every script; null: none
  bool candidate = false;  // --role candidate: apply each request's "mock.candidate"
  unsigned faults_percent = 0;
};

constexpr std::string_view usage_text =
    "usage: tarvo-mock-upstream [--port N] [--threads N] [--metrics-file PATH]\n"
    "                           [--metrics-status N] [--metrics-delay-ms N]\n"
    "                           [--metrics-repeat N]\n"
    "                           [--default-mock JSON] [--faults PERCENT]\n"
    "                           [--role incumbent|candidate] [--variant JSON]\n";

template <class Int>
std::optional<Int> parse_int(std::string_view text, Int low, Int high) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

Result<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Err{"missing value for " + flag};
    const std::string value = argv[++i];
    const std::string bad = "invalid value for " + flag + ": " + value;
    if (flag == "--port") {
      auto port = parse_int<unsigned>(value, 0, 65535);
      if (!port) return Err{bad};
      options.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--threads") {
      auto threads = parse_int<unsigned>(value, 1, 256);
      if (!threads) return Err{bad};
      options.threads = *threads;
    } else if (flag == "--metrics-file") {
      if (!std::ifstream(value)) return Err{"cannot read the metrics file " + value};
      options.metrics_file = value;
    } else if (flag == "--metrics-status") {
      auto status = parse_int<unsigned>(value, 200, 599);
      if (!status) return Err{bad};
      options.metrics_status = *status;
    } else if (flag == "--metrics-delay-ms") {
      auto delay = parse_int<std::int64_t>(value, 0, limits::max_delay_ms);
      if (!delay) return Err{bad};
      options.metrics_delay_ms = *delay;
    } else if (flag == "--metrics-repeat") {
      auto repeat = parse_int<std::int64_t>(value, 0, limits::max_chunks);
      if (!repeat) return Err{bad};
      options.metrics_repeat = *repeat;
    } else if (flag == "--default-mock") {
      json mock = json::parse(value, nullptr, /*allow_exceptions=*/false);
      if (!mock.is_object()) return Err{bad};
      options.default_mock = std::move(mock);
    } else if (flag == "--variant") {
      json variant = json::parse(value, nullptr, /*allow_exceptions=*/false);
      if (!variant.is_object()) return Err{bad};
      options.variant = std::move(variant);
    } else if (flag == "--role") {
      if (value != "incumbent" && value != "candidate") return Err{bad};
      options.candidate = value == "candidate";
    } else if (flag == "--faults") {
      auto percent = parse_int<unsigned>(value, 0, 100);
      if (!percent) return Err{bad};
      options.faults_percent = *percent;
    } else {
      return Err{"unknown option " + flag};
    }
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// What a request body asks for

struct Script {
  unsigned status = 200;
  bool stream = false;
  std::int64_t chunks = 3;
  std::string text = "hello";
  std::optional<std::string> tool;
  bool usage = true;
  std::int64_t delay_ms = 0;
  std::int64_t head_delay_ms = 0;
  std::optional<std::int64_t> cut_after;
  bool hang = false;
  // Outer optional absent: the answer's usual content type. Inner absent: no header at all.
  std::optional<std::optional<std::string>> content_type;
  std::optional<std::string> raw;
  std::string model = "mock";
  std::int64_t prompt_tokens = 0;
  std::string finish_reason = "stop";
  std::string tool_arguments = "{}";
  std::optional<std::int64_t> drop_word;  // the index of a space-separated word to leave out

  // The answer text: `text` without the dropped word.
  [[nodiscard]] std::string answer_text() const {
    if (!drop_word) return text;
    std::string out;
    std::int64_t index = 0;
    for (std::size_t begin = 0; begin <= text.size(); ++index) {
      std::size_t end = text.find(' ', begin);
      if (end == std::string::npos) end = text.size();
      if (index != *drop_word) {
        if (!out.empty()) out += ' ';
        out.append(text, begin, end - begin);
      }
      begin = end + 1;
    }
    return out;
  }

  // The content-type header to send, given the usual one; nullopt means none.
  [[nodiscard]] std::optional<std::string> content_type_or(std::string_view usual) const {
    return content_type ? *content_type : std::optional<std::string>(usual);
  }
};

// Reads the members of the "mock" object, keeping the first type or range error.
class MockReader {
 public:
  explicit MockReader(const json& mock) : mock_(mock) {}

  template <class Int>
  void integer(const char* key, std::int64_t low, std::int64_t high, Int& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_number_integer() || v->get<std::int64_t>() < low || v->get<std::int64_t>() > high) {
      fail(key, "an integer from " + std::to_string(low) + " to " + std::to_string(high));
      return;
    }
    out = static_cast<Int>(v->get<std::int64_t>());
  }
  template <class T>
  void value(const char* key, T& out) {
    const json* v = find(key);
    if (!v) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) return fail(key, "a boolean");
      out = v->get<bool>();
    } else {
      if (!v->is_string()) return fail(key, "a string");
      out = v->get<std::string>();
    }
  }
  void content_type(std::optional<std::optional<std::string>>& out) {
    const json* v = find("content_type");
    if (!v) return;
    if (v->is_null()) {
      out.emplace(std::nullopt);
    } else if (v->is_string() && valid_header_value(v->get_ref<const std::string&>())) {
      out.emplace(v->get<std::string>());
    } else {
      fail("content_type", "null or a string without line breaks");
    }
  }

  std::optional<std::string> error;

 private:
  const json* find(const char* key) const {
    auto it = mock_.find(key);
    return it == mock_.end() || error ? nullptr : &*it;
  }
  void fail(const char* key, const std::string& what) {
    error = "mock." + std::string(key) + " must be " + what;
  }
  static bool valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  }

  const json& mock_;
};

// Reads the members of one "mock" object (or a variant, or a "candidate" part) into `script`;
// the error text when one is mistyped or out of range.
std::optional<std::string> read_mock(const json& mock, Script& script) {
  if (!mock.is_object()) return std::string("mock must be an object");
  MockReader read(mock);
  read.integer("status", 200, 599, script.status);
  read.integer("chunks", 0, limits::max_chunks, script.chunks);
  read.value("text", script.text);
  read.value("usage", script.usage);
  read.integer("delay_ms", 0, limits::max_delay_ms, script.delay_ms);
  read.integer("head_delay_ms", 0, limits::max_delay_ms, script.head_delay_ms);
  read.value("hang", script.hang);
  read.content_type(script.content_type);
  read.value("finish_reason", script.finish_reason);
  read.value("tool_arguments", script.tool_arguments);
  std::int64_t drop_word = -1;
  read.integer("drop_word", 0, limits::max_chunks, drop_word);
  if (drop_word >= 0) script.drop_word = drop_word;
  std::int64_t cut_after = -1;
  read.integer("cut_after", 0, limits::max_chunks, cut_after);
  if (cut_after >= 0) script.cut_after = cut_after;
  std::string tool;
  read.value("tool", tool);
  if (mock.contains("tool")) script.tool = tool;
  std::string raw;
  read.value("raw", raw);
  if (mock.contains("raw")) script.raw = raw;
  return read.error;
}

// The script of one request body; a body without "mock" follows `options.default_mock` unless
// that is null; then the candidate's part and the variant, when the options ask for them.
// Errors are the texts of a 400 answer.
Result<Script, std::string> parse_script(std::string_view body, const Options& options) {
  const json& default_mock = options.default_mock;
  const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return Err{std::string("the request body must be a JSON object")};
  Script script;
  if (auto it = request.find("model"); it != request.end() && it->is_string()) {
    script.model = it->get<std::string>();
  }
  if (auto it = request.find("stream"); it != request.end()) script.stream = *it == true;
  if (auto it = request.find("messages"); it != request.end() && it->is_array()) {
    script.prompt_tokens = static_cast<std::int64_t>(it->size()) * 10;
  }
  auto found = request.find("mock");
  const json& mock = found != request.end() ? *found : default_mock;
  if (!mock.is_null() || found != request.end()) {
    if (auto error = read_mock(mock, script)) return Err{*error};
    if (auto part = mock.find("candidate"); options.candidate && part != mock.end()) {
      if (auto error = read_mock(*part, script)) return Err{"mock.candidate: " + *error};
    }
  }
  if (!options.variant.is_null()) {
    if (auto error = read_mock(options.variant, script)) return Err{"variant: " + *error};
  }
  return script;
}

// ---------------------------------------------------------------------------------------------
// Answer bodies

std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ordered_json usage_of(const Script& script, std::int64_t completion_tokens) {
  return {{"prompt_tokens", script.prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_tokens", script.prompt_tokens + completion_tokens}};
}

// A tool call as a whole answer carries it; a stream's delta puts its "index" first.
ordered_json tool_call(const std::string& name, const std::string& arguments,
                       bool in_stream = false) {
  ordered_json call = in_stream ? ordered_json{{"index", 0}} : ordered_json::object();
  call["id"] = "call_mock";
  call["type"] = "function";
  call["function"] = {{"name", name}, {"arguments", arguments}};
  return call;
}

const std::string& error_body() {
  static const std::string body =
      compact({{"error", {{"message", "mock error"}, {"type", "mock_error"}}}});
  return body;
}

std::string whole_answer(const Script& script) {
  ordered_json message = {{"role", "assistant"}, {"content", script.answer_text()}};
  if (script.tool) {
    message["tool_calls"] = ordered_json::array({tool_call(*script.tool, script.tool_arguments)});
  }
  ordered_json answer = {
      {"id", "chatcmpl-mock"},
      {"object", "chat.completion"},
      {"model", script.model},
      {"choices",
       ordered_json::array(
           {{{"index", 0}, {"message", message}, {"finish_reason", script.finish_reason}}})}};
  if (script.usage) answer["usage"] = usage_of(script, 1);
  return compact(answer);
}

std::string frame(const ordered_json& chunk) {
  return "data: " + compact(chunk) + "\n\n";
}

ordered_json stream_chunk(const Script& script, ordered_json choices) {
  return {{"id", "chatcmpl-mock"},
          {"object", "chat.completion.chunk"},
          {"model", script.model},
          {"choices", std::move(choices)}};
}

// The frames of a stream: the first content chunk (which carries the tool call), every other
// content chunk, the chunk with the finish reason (an empty delta), and the usage chunk when
// asked for.
struct StreamFrames {
  explicit StreamFrames(const Script& script) {
    ordered_json delta = {{"content", script.answer_text()}};
    const auto content = [&](const ordered_json& d) {
      return frame(stream_chunk(script, ordered_json::array({{{"index", 0}, {"delta", d}}})));
    };
    next = content(delta);
    if (script.tool) {
      delta["tool_calls"] =
          ordered_json::array({tool_call(*script.tool, script.tool_arguments, true)});
    }
    first = content(delta);
    finish = frame(
        stream_chunk(script, ordered_json::array({{{"index", 0},
                                                   {"delta", ordered_json::object()},
                                                   {"finish_reason", script.finish_reason}}})));
    if (script.usage) {
      ordered_json chunk = stream_chunk(script, ordered_json::array());
      chunk["usage"] = usage_of(script, script.chunks);
      usage = frame(chunk);
    }
  }
  std::string first;
  std::string next;
  std::string finish;
  std::optional<std::string> usage;
};

constexpr std::string_view done_frame = "data: [DONE]\n\n";

// A realistic exposition of a vLLM engine serving one model: gauges, histograms with their
// buckets, counters with the _total suffix, HELP and TYPE lines, and process series to ignore.
constexpr std::string_view metrics_fixture =
    R"(# HELP python_gc_objects_collected_total Objects collected during gc
# TYPE python_gc_objects_collected_total counter
python_gc_objects_collected_total{generation="0"} 18231.0
python_gc_objects_collected_total{generation="1"} 4127.0
python_gc_objects_collected_total{generation="2"} 913.0
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 3.21456128e+09
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 8123.42
# HELP vllm:num_requests_running Number of requests in model execution batches.
# TYPE vllm:num_requests_running gauge
vllm:num_requests_running{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 7.0
# HELP vllm:num_requests_waiting Number of requests waiting to be processed.
# TYPE vllm:num_requests_waiting gauge
vllm:num_requests_waiting{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 2.0
# HELP vllm:kv_cache_usage_perc KV-cache usage. 1 means 100 percent usage.
# TYPE vllm:kv_cache_usage_perc gauge
vllm:kv_cache_usage_perc{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 0.4132
# HELP vllm:prefix_cache_queries Prefix cache queries, in terms of number of queried tokens.
# TYPE vllm:prefix_cache_queries counter
vllm:prefix_cache_queries_total{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 4.1837e+06
# HELP vllm:prefix_cache_hits Prefix cache hits, in terms of number of cached tokens.
# TYPE vllm:prefix_cache_hits counter
vllm:prefix_cache_hits_total{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 1.5479e+06
# HELP vllm:prompt_tokens_total Number of prefill tokens processed.
# TYPE vllm:prompt_tokens_total counter
vllm:prompt_tokens_total{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 5.0121e+06
# HELP vllm:generation_tokens_total Number of generation tokens processed.
# TYPE vllm:generation_tokens_total counter
vllm:generation_tokens_total{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 2.6674e+06
# HELP vllm:request_success_total Count of successfully processed requests.
# TYPE vllm:request_success_total counter
vllm:request_success_total{engine="0",finished_reason="stop",model_name="meta-llama/Llama-3.1-8B-Instruct"} 9412.0
vllm:request_success_total{engine="0",finished_reason="length",model_name="meta-llama/Llama-3.1-8B-Instruct"} 611.0
vllm:request_success_total{engine="0",finished_reason="abort",model_name="meta-llama/Llama-3.1-8B-Instruct"} 96.0
# HELP vllm:time_to_first_token_seconds Histogram of time to first token in seconds.
# TYPE vllm:time_to_first_token_seconds histogram
vllm:time_to_first_token_seconds_bucket{engine="0",le="0.02",model_name="meta-llama/Llama-3.1-8B-Instruct"} 1204.0
vllm:time_to_first_token_seconds_bucket{engine="0",le="0.08",model_name="meta-llama/Llama-3.1-8B-Instruct"} 6120.0
vllm:time_to_first_token_seconds_bucket{engine="0",le="0.25",model_name="meta-llama/Llama-3.1-8B-Instruct"} 9310.0
vllm:time_to_first_token_seconds_bucket{engine="0",le="1.0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10081.0
vllm:time_to_first_token_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:time_to_first_token_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:time_to_first_token_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 1012.4
# HELP vllm:inter_token_latency_seconds Histogram of inter-token latency in seconds.
# TYPE vllm:inter_token_latency_seconds histogram
vllm:inter_token_latency_seconds_bucket{engine="0",le="0.01",model_name="meta-llama/Llama-3.1-8B-Instruct"} 301277.0
vllm:inter_token_latency_seconds_bucket{engine="0",le="0.025",model_name="meta-llama/Llama-3.1-8B-Instruct"} 2411870.0
vllm:inter_token_latency_seconds_bucket{engine="0",le="0.1",model_name="meta-llama/Llama-3.1-8B-Instruct"} 2657281.0
vllm:inter_token_latency_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 2657281.0
vllm:inter_token_latency_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 2657281.0
vllm:inter_token_latency_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 47831.1
# HELP vllm:request_queue_time_seconds Histogram of time spent in WAITING phase for request.
# TYPE vllm:request_queue_time_seconds histogram
vllm:request_queue_time_seconds_bucket{engine="0",le="0.05",model_name="meta-llama/Llama-3.1-8B-Instruct"} 9480.0
vllm:request_queue_time_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:request_queue_time_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:request_queue_time_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 141.7
# HELP vllm:request_prefill_time_seconds Histogram of time spent in PREFILL phase for request.
# TYPE vllm:request_prefill_time_seconds histogram
vllm:request_prefill_time_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:request_prefill_time_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:request_prefill_time_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 870.2
# HELP vllm:request_decode_time_seconds Histogram of time spent in DECODE phase for request.
# TYPE vllm:request_decode_time_seconds histogram
vllm:request_decode_time_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:request_decode_time_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:request_decode_time_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 47912.6
# HELP vllm:e2e_request_latency_seconds Histogram of e2e request latency in seconds.
# TYPE vllm:e2e_request_latency_seconds histogram
vllm:e2e_request_latency_seconds_bucket{engine="0",le="1.0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 611.0
vllm:e2e_request_latency_seconds_bucket{engine="0",le="10.0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 8817.0
vllm:e2e_request_latency_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:e2e_request_latency_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 10119.0
vllm:e2e_request_latency_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 49931.4
# HELP vllm:kv_block_reuse_gap_seconds Histogram of the gap before a freed KV block is reused.
# TYPE vllm:kv_block_reuse_gap_seconds histogram
vllm:kv_block_reuse_gap_seconds_bucket{engine="0",le="+Inf",model_name="meta-llama/Llama-3.1-8B-Instruct"} 88213.0
vllm:kv_block_reuse_gap_seconds_count{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 88213.0
vllm:kv_block_reuse_gap_seconds_sum{engine="0",model_name="meta-llama/Llama-3.1-8B-Instruct"} 370494.6
)";

// ---------------------------------------------------------------------------------------------
// What the mock received, for tests

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names, in order
  std::string body;
};

class RequestLog {
 public:
  void add(ReceivedRequest request) {
    auto entries = entries_.lock();
    entries->body_bytes += request.body.size();
    entries->list.push_back(std::move(request));
    while (entries->list.size() > limits::request_log ||
           (entries->body_bytes > limits::request_log_bytes && entries->list.size() > 1)) {
      entries->body_bytes -= entries->list.front().body.size();
      entries->list.pop_front();
    }
  }

  // The list as a JSON array, oldest first; a header repeated keeps its last value.
  std::string to_json() const {
    json list = json::array();
    auto entries = entries_.lock();
    for (const ReceivedRequest& r : entries->list) {
      json headers = json::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back(
          {{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    }
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  std::size_t clear() {
    auto entries = entries_.lock();
    const std::size_t n = entries->list.size();
    entries->list.clear();
    entries->body_bytes = 0;
    return n;
  }

 private:
  struct Entries {
    std::deque<ReceivedRequest> list;
    std::size_t body_bytes = 0;
  };
  Guarded<Entries> entries_;
};

ReceivedRequest received(const http::request<http::string_body>& request) {
  ReceivedRequest r{
      std::string(request.method_string()), std::string(request.target()), {}, request.body()};
  for (const auto& field : request) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return r;
}

struct Server {
  Options options;
  RequestLog requests;
};

// ---------------------------------------------------------------------------------------------
// Connections

using Request = http::request<http::string_body>;

// HTTP forbids a body on these.
bool body_allowed(unsigned status) {
  return status != 204 && status != 304;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

class Connection {
 public:
  Connection(tcp::socket socket, Server& server) : socket_(std::move(socket)), server_(server) {}

  net::awaitable<void> run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(limits::max_request_body);
      beast::error_code ec = co_await read_request(parser);
      if (ec == http::error::body_limit) {
        co_await write_whole(413, parser.get().version(), false, "application/json",
                             error_json("request body too large", "invalid_request_error"));
        // Take in the rest of the body so the client reads the 413 instead of a reset.
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_await discard(2 * limits::max_request_body);
        break;
      }
      if (ec) break;  // the peer closed, or sent something that is not HTTP
      Request request = parser.release();
      if (!co_await respond(request)) break;
    }
    beast::error_code ignored;
    if (!reset_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  // Reads one request, telling a client that waits for it (curl does, for bodies above 1 KiB)
  // to go on with the body.
  net::awaitable<beast::error_code> read_request(http::request_parser<http::string_body>& parser) {
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser, nothrow_awaitable);
    if (ec || parser.is_done()) co_return ec;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      auto [write_ec, written] = co_await http::async_write(socket_, go_on, nothrow_awaitable);
      if (write_ec) co_return write_ec;
    }
    auto [body_ec, read] = co_await http::async_read(socket_, buffer_, parser, nothrow_awaitable);
    co_return body_ec;
  }

  static std::string error_json(std::string_view message, std::string_view type) {
    return compact({{"error", {{"message", message}, {"type", type}}}});
  }

  // Answers one request; false when the connection must end.
  net::awaitable<bool> respond(Request& request) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool keep = request.keep_alive();
    const unsigned version = request.version();
    const auto verb = request.method();

    if (ends_with(path, "/chat/completions")) {
      if (verb != http::verb::post) co_return co_await not_allowed(version, keep, "POST");
      co_return co_await chat_completions(request);
    }
    // Engines behind a versioned base URL (".../v1") are scraped at ".../v1/metrics".
    if (ends_with(path, "/metrics")) {
      if (verb != http::verb::get) co_return co_await not_allowed(version, keep, "GET");
      co_return co_await metrics(version, keep);
    }
    if (path == "/_mock/requests") {
      if (verb == http::verb::get) {
        co_return co_await write_whole(200, version, keep, "application/json",
                                       server_.requests.to_json());
      }
      if (verb == http::verb::delete_) {
        json cleared = {{"cleared", server_.requests.clear()}};
        co_return co_await write_whole(200, version, keep, "application/json", cleared.dump());
      }
      co_return co_await not_allowed(version, keep, "GET, DELETE");
    }
    co_return co_await write_whole(
        404, version, keep, "application/json",
        error_json("no route for " + std::string(path), "not_found_error"));
  }

  net::awaitable<bool> not_allowed(unsigned version, bool keep, std::string_view allow) {
    co_return co_await write_whole(405, version, keep, "application/json",
                                   error_json("method not allowed", "invalid_request_error"),
                                   allow);
  }

  net::awaitable<bool> metrics(unsigned version, bool keep) {
    const Options& options = server_.options;
    if (options.metrics_delay_ms > 0 && !co_await pause(options.metrics_delay_ms)) co_return false;
    if (options.metrics_status) {
      co_return co_await write_whole(*options.metrics_status, version, keep, "text/plain", "error");
    }
    std::string body(metrics_fixture);
    if (options.metrics_file) {
      std::ifstream file(*options.metrics_file, std::ios::binary);
      if (!file) {
        co_return co_await write_whole(500, version, keep, "text/plain",
                                       "cannot read the metrics file");
      }
      body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (options.metrics_repeat && !body.empty()) {
      co_return co_await write_repeated(version, keep, body, *options.metrics_repeat);
    }
    co_return co_await write_whole(200, version, keep, "text/plain; version=0.0.4",
                                   std::move(body));
  }

  // `body` `repeat` times as the chunks of one answer, or without end for 0; false when the
  // peer is gone.
  net::awaitable<bool> write_repeated(unsigned version, bool keep, const std::string& body,
                                      std::int64_t repeat) {
    Script head;
    head.content_type = std::optional<std::string>("text/plain; version=0.0.4");
    if (!co_await write_head(head, version, keep)) co_return false;
    for (std::int64_t i = 0; repeat == 0 || i < repeat; ++i) {
      if (!co_await write_chunk(body)) co_return false;
    }
    co_return co_await write_last_chunk(keep);
  }

  net::awaitable<bool> chat_completions(Request& request) {
    server_.requests.add(received(request));
    const bool keep = request.keep_alive();
    const unsigned version = request.version();
    auto parsed = parse_script(request.body(), server_.options);
    if (!parsed) {
      co_return co_await write_whole(400, version, keep, "application/json",
                                     error_json(parsed.error(), "invalid_request_error"));
    }
    Script& script = *parsed;
    if (!inject_fault(script)) co_return false;
    if (script.hang) {
      co_await hang();
      co_return false;
    }
    if (script.head_delay_ms > 0 && !co_await pause(script.head_delay_ms)) co_return false;
    const std::string_view usual = script.stream ? "text/event-stream" : "application/json";
    if (script.raw) {
      co_return co_await write_whole(script.status, version, keep, script.content_type_or(usual),
                                     *script.raw);
    }
    if (!body_allowed(script.status)) {
      co_return co_await write_whole(script.status, version, keep, script.content_type_or(usual),
                                     "");
    }
    if (script.status / 100 != 2) {
      if (!script.stream) {
        co_return co_await write_whole(script.status, version, keep, script.content_type_or(usual),
                                       error_body());
      }
      // The error body in two chunks, so a relay has to put it back together.
      const std::string_view body = error_body();
      const std::size_t half = body.size() / 2;
      std::vector<std::string_view> pieces{body.substr(0, half), body.substr(half)};
      co_return co_await write_stream(script, version, keep, std::move(pieces));
    }
    if (!script.stream) {
      co_return co_await write_whole(script.status, version, keep, script.content_type_or(usual),
                                     whole_answer(script));
    }
    co_return co_await stream(script, version, keep);
  }

  // Rolls for a fault (--faults) and applies it to `script`; false: close at once, unanswered.
  bool inject_fault(Script& script) {
    thread_local std::minstd_rand random(std::random_device{}());
    if (server_.options.faults_percent == 0 || random() % 100 >= server_.options.faults_percent) {
      return true;
    }
    switch (random() % 3) {
      case 0:
        script.head_delay_ms += 1000 + static_cast<std::int64_t>(random() % 2000);
        return true;
      case 1:
        return false;
      default:
        if (!script.stream) return false;
        script.cut_after = static_cast<std::int64_t>(random() % (script.chunks + 1));
        // A zero linger turns the close into a reset.
        beast::error_code ignored;
        socket_.set_option(net::socket_base::linger(true, 0), ignored);
        reset_ = true;
        return true;
    }
  }

  net::awaitable<bool> stream(const Script& script, unsigned version, bool keep) {
    const StreamFrames frames(script);
    if (!co_await write_head(script, version, keep)) co_return false;
    for (std::int64_t i = 0; i < script.chunks; ++i) {
      if (script.cut_after && *script.cut_after == i) co_return false;
      if (script.delay_ms > 0 && !co_await pause(script.delay_ms)) co_return false;
      if (!co_await write_chunk(i == 0 ? frames.first : frames.next)) co_return false;
    }
    if (script.cut_after && *script.cut_after == script.chunks) co_return false;
    if (!co_await write_chunk(frames.finish)) co_return false;
    if (frames.usage && !co_await write_chunk(*frames.usage)) co_return false;
    if (!co_await write_chunk(done_frame)) co_return false;
    co_return co_await write_last_chunk(keep);
  }

  // A chunked answer whose body is the given pieces, one chunk each.
  net::awaitable<bool> write_stream(const Script& script, unsigned version, bool keep,
                                    std::vector<std::string_view> pieces) {
    if (!co_await write_head(script, version, keep)) co_return false;
    for (std::string_view piece : pieces) {
      if (!co_await write_chunk(piece)) co_return false;
    }
    co_return co_await write_last_chunk(keep);
  }

  // Sends the head of a chunked event-stream answer; false when the peer is gone.
  net::awaitable<bool> write_head(const Script& script, unsigned version, bool keep) {
    http::response<http::empty_body> head{static_cast<http::status>(script.status), version};
    if (auto type = script.content_type_or("text/event-stream")) {
      head.set(http::field::content_type, *type);
    }
    head.keep_alive(keep);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    auto [ec, n] = co_await http::async_write_header(socket_, serializer, nothrow_awaitable);
    co_return !ec;
  }

  net::awaitable<bool> write_chunk(std::string_view data) {
    auto [ec, n] = co_await net::async_write(
        socket_, http::make_chunk(net::const_buffer(data.data(), data.size())), nothrow_awaitable);
    co_return !ec;
  }

  net::awaitable<bool> write_last_chunk(bool keep) {
    auto [ec, n] = co_await net::async_write(socket_, http::make_chunk_last(), nothrow_awaitable);
    co_return !ec && keep;
  }

  net::awaitable<bool> write_whole(unsigned status, unsigned version, bool keep,
                                   std::optional<std::string> content_type, std::string body,
                                   std::string_view allow = {}) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    if (content_type) response.set(http::field::content_type, *content_type);
    if (!allow.empty()) response.set(http::field::allow, allow);
    response.keep_alive(keep);
    if (body_allowed(status)) {
      response.body() = std::move(body);
      response.prepare_payload();
    }
    auto [ec, n] = co_await http::async_write(socket_, response, nothrow_awaitable);
    co_return !ec && keep;
  }

  // Waits without holding a thread; false when the wait was cut short.
  net::awaitable<bool> pause(std::int64_t ms) {
    net::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(ms));
    auto [ec] = co_await timer.async_wait(nothrow_awaitable);
    co_return !ec;
  }

  // Reads and drops what arrives until the peer closes or `limit` bytes went by.
  net::awaitable<void> discard(std::size_t limit) {
    std::array<char, 16384> sink;
    for (std::size_t total = 0; total < limit;) {
      auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), nothrow_awaitable);
      if (ec) co_return;
      total += n;
    }
  }

  // Never answers: keeps the socket until the peer closes it.
  net::awaitable<void> hang() { co_await discard(std::numeric_limits<std::size_t>::max()); }

  tcp::socket socket_;
  Server& server_;
  bool reset_ = false;  // a fault asked for a reset: close without a FIN first
  beast::flat_buffer buffer_;
};

void report_escape(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "tarvo-mock-upstream: connection failed: " << e.what() << '\n';
  }
}

net::awaitable<void> serve(tcp::socket socket, Server& server) {
  Connection connection(std::move(socket), server);
  co_await connection.run();
}

// Accepts on the first loop and hands each connection to the loops in turn.
net::awaitable<void> accept(tcp::acceptor& acceptor, std::vector<net::io_context*> loops,
                            Server& server) {
  std::size_t next = 0;
  for (;;) {
    net::io_context& loop = *loops[next++ % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop, nothrow_awaitable);
    if (ec) {
      // Out of descriptors or similar: breathe instead of spinning.
      net::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await timer.async_wait(nothrow_awaitable);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(loop, serve(std::move(socket), server), report_escape);
  }
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << usage_text;
      return 0;
    }
  }
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "tarvo-mock-upstream: " << options.error() << '\n' << usage_text;
    return 2;
  }
  if (auto script = parse_script("{}", *options); !script) {
    std::cerr << "tarvo-mock-upstream: invalid value for --default-mock or --variant: "
              << script.error() << '\n'
              << usage_text;
    return 2;
  }
  Server server{*options, {}};

  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::io_context*> loop_list;
  for (unsigned i = 0; i < server.options.threads; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    loop_list.push_back(loops.back().get());
  }
  tcp::acceptor acceptor(*loops.front());
  try {
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), server.options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    std::cerr << "tarvo-mock-upstream: cannot listen on 127.0.0.1:" << server.options.port << ": "
              << e.code().message() << '\n';
    return 1;
  }
  std::cout << "listening 127.0.0.1:" << acceptor.local_endpoint().port() << '\n' << std::flush;

  net::co_spawn(*loops.front(), accept(acceptor, loop_list, server), report_escape);
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(net::make_work_guard(*loop));
  for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&, i] { loops[i]->run(); });
  loops.front()->run();
  for (auto& thread : threads) thread.join();
  return 0;
}

}  // namespace
}  // namespace tarvo::mock

int main(int argc, char** argv) {
  return tarvo::mock::run(argc, argv);
}
