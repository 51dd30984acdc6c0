// Feeds arbitrary bytes to the Prometheus queries, the snapshot built on them and the text
// helpers underneath. The first line of the input also serves as a metric name and a finish
// reason, so names that overlap the text are tried as well as the fixed vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/text.hpp"
#include "telemetry/prometheus.hpp"
#include "telemetry/snapshot.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The helpers must hand back pieces of their argument, never reach outside it.
bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::telemetry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view name = text.substr(0, std::min<std::size_t>(text.find('\n'), 64));

  const Series series(text);
  (void)series.sum(name);
  (void)series.mean(name);
  (void)series.histogram_mean(name);
  (void)series.sum_where(name);
  if (const auto mean = series.mean(name)) check(series.sum(name).has_value());

  const Snapshot snapshot = parse(text);
  check(!snapshot.error);
  const Snapshot scraped = from_body("http://engine/metrics", text);
  check(scraped.error.has_value() || (scraped.kv_cache_used || scraped.running || scraped.ttft_ms));
  for (const bool prefix : {false, true}) {
    for (const bool speculative : {false, true}) {
      check(contradictions(snapshot, {prefix, speculative}).size() <= 5);
    }
  }
  (void)to_json(snapshot).dump();

  tarvo::text::for_each_line(text, [&](std::string_view line) {
    check(line.find('\n') == std::string_view::npos);
    const std::string_view trimmed = tarvo::text::trim(line);
    check(within(trimmed, line));
    check(within(tarvo::text::first_token(line), line) &&
          within(tarvo::text::last_token(line), line));
    (void)tarvo::text::read_float(tarvo::text::first_token(line));
  });
  if (const auto bad = tarvo::text::check_utf8(text)) check(bad->offset < size && bad->length >= 1);
  return 0;
}
