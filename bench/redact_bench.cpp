// Redaction throughput: 4 MiB of mixed, realistic capture text through all eight passes, and
// crafted texts aimed at each pattern's worst case, which must stay within a small factor of
// the mixed text (a pattern gone quadratic shows up here as seconds instead of milliseconds);
// and the per-event cost of reading a streamed answer for the capture transcript.
//
//   build-*/bench/redact_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/extract_parts.hpp"
#include "../tests/support/redact_crafted.hpp"
#include "capture/extract.hpp"
#include "capture/redact/redact.hpp"
#include "common/limits.hpp"

namespace {

using tarvo::capture::Kind;
using tarvo::capture::redact;
using tarvo::capture::redact_pass;
using tarvo::capture::Report;

constexpr std::size_t size = tarvo::limits::redact_scan_limit;

// Conversation-like text: prose in several scripts, code, JSON, logs, and now and then
// something to redact (about one in ten lines).
std::string mixed_text() {
  const std::vector<std::string_view> lines = {
      "Sure! Here is a summary of the meeting notes you shared earlier today.\n",
      "The deployment on cluster eu-west-2 finished in 14 minutes; p99 latency was 212 ms.\n",
      "  for (int i = 0; i < n; ++i) { total += values[i] * weights[i]; }\n",
      "{\"role\": \"assistant\", \"content\": \"Version 3.11.2 fixed the parser bug.\"}\n",
      "Le café de la gare ouvre à 7 h 30, et la réunion commence à 9 h précises.\n",
      "東京の天気は晴れ、最高気温は 23 度の予報です。\n",
      "Please contact jane.doe@example.org if the invoice (#48213) is still open.\n",
      "2026-12-15T12:03:22Z INFO request complete status=200 duration_ms=37 tokens=512\n",
      "Das Angebot gilt bis 31.12.2026 für alle Bestellungen über 250 Euro. 🙂\n",
      "Call me at (555) 123-4567 or reach the office at 10.20.30.40 during the day.\n",
      "The table lists 17 rows, 4 columns and a total of 1,234,567 records processed.\n",
      "export OPENAI_API_KEY=sk-proj1234567890abcdefXYZ and restart the worker.\n",
      "Card on file: 4111 1111 1111 1111, expiry 12/29; SSN 123-45-6789 on the form.\n",
      "Привет! Сегодня мы обсудим 3 пункта повестки и утвердим бюджет на 2027 год.\n",
      "def handler(event, context):\n    return {\"statusCode\": 200, \"body\": "
      "json.dumps(event)}\n",
      "Token: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9P\n",
      "In 1969, 600 million people watched the landing; 12 astronauts walked on the Moon.\n",
      "मौसम आज साफ़ रहेगा और तापमान २५ डिग्री के आसपास रहेगा।\n",
      "The quick brown fox jumps over the lazy dog while the committee reviews section 4.2.\n",
      "SELECT id, name, created_at FROM users WHERE org_id = 42 AND deleted_at IS NULL;\n",
  };
  std::string out;
  out.reserve(size);
  std::uint32_t state = 12345;
  for (;;) {
    state = state * 1664525u + 1013904223u;
    std::string_view line = lines[(state >> 8) % lines.size()];
    if (out.size() + line.size() > size - 200) break;
    out.append(line);
    if ((state >> 20) % 4096 == 0) {
      out.append(
          "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq\n"
          "-----END RSA PRIVATE KEY-----\n");
    }
  }
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = redact(text);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_MixedText(benchmark::State& state) {
  static const std::string text = mixed_text();
  run(state, text);
}
BENCHMARK(BM_MixedText)->Unit(benchmark::kMillisecond);

// Each pass alone on the mixed text, to see where the time goes.
void BM_MixedTextOnePass(benchmark::State& state) {
  static const std::string text = mixed_text();
  const auto kind = static_cast<Kind>(state.range(0));
  state.SetLabel(std::string(tarvo::capture::kind_name(kind)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    Report report;
    auto n = redact_pass(kind, copy, report);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MixedTextOnePass)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

const std::vector<tarvo::capture::crafted::Text>& crafted() {
  static const auto all = tarvo::capture::crafted::texts(size);
  return all;
}

void BM_Crafted(benchmark::State& state) {
  const auto& c = crafted()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  run(state, c.text);
}
BENCHMARK(BM_Crafted)
    ->DenseRange(0, static_cast<int>(tarvo::capture::crafted::texts(0).size()) - 1)
    ->Unit(benchmark::kMillisecond);

// One typical stream event, as the transcript reads it on the request path when capture is on.
const std::string chunk =
    R"({"id":"chatcmpl-9a8b7c","object":"chat.completion.chunk","created":1765800000,)"
    R"("model":"gpt-4o-mini","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
    R"("delta":{"content":" the quick brown fox"},"logprobs":null,"finish_reason":null}]})";

void BM_DeltaParts(benchmark::State& state) {
  const tarvo::sse::Event event = tarvo::sse::Data{chunk};
  for (auto _ : state) {
    auto parts = tarvo::capture::delta_parts(event);
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_DeltaParts);

void BM_DeltaTextThenToolCall(benchmark::State& state) {
  const tarvo::sse::Event event = tarvo::sse::Data{chunk};
  for (auto _ : state) {
    auto text = tarvo::capture::delta_text(event);
    auto call = tarvo::capture::delta_tool_call(event);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_DeltaTextThenToolCall);

// For scale: building the whole document tree of the same event.
void BM_ParseEventDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(chunk);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseEventDocument);

}  // namespace

BENCHMARK_MAIN();
