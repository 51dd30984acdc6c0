/*
 * Checks how finished mirrors are sorted into outcomes and counted, and how the gateway's figures
 * appear in the metrics text. A mirror's outcome is read from its record's status and error, and
 * recording it adds to the count for that outcome. The last test feeds a handful of requests into
 * `GatewayMetrics`, writes them to an exposition and looks for whole lines in the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/gateway_metrics.hpp"
#include "gateway/mirror.hpp"

namespace tarvo::gateway {
namespace {

TEST(MirrorOutcome, ReadsTheOutcomeOffTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
    Mirrors::Outcome want;
  };
  // Status alone does not decide. Three rows have status 200 and end as ok, failed and deadline,
  // and the last two of these differ only in the error text. Likewise, the shed row and the
  // unanswered row both lack a status. The wording of those errors therefore matters to the counts
  // and must change together with the classification.
  const Case cases[] = {
      {"answered 2xx and read", 200, std::nullopt, Mirrors::Outcome::ok},
      {"answered with an error status", 503, std::nullopt, Mirrors::Outcome::failed},
      {"no answer", std::nullopt, "upstream candidate unreachable: refused",
       Mirrors::Outcome::failed},
      {"a stream that broke", 200, "connection reset", Mirrors::Outcome::failed},
      {"stopped at the deadline", 200, "mirror stopped at its deadline of 50 ms: timed out",
       Mirrors::Outcome::deadline},
      {"shed at the cap", std::nullopt,
       "mirror shed: already at the cap of 1 mirrors in flight", Mirrors::Outcome::shed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorRecord record;
    record.status = c.status;
    record.error = c.error;
    EXPECT_EQ(Mirrors::outcome_of(record), c.want);
  }
}

// Recording is what counts, so the same record passed in twice adds two to its outcome; an outcome
// that was never recorded reads as zero.
TEST(MirrorOutcome, EveryRecordAppendedIsCountedOnce) {
  Mirrors mirrors;
  MirrorRecord ok;
  ok.status = 200;
  mirrors.record(ok);
  mirrors.record(ok);
  MirrorRecord shed;
  shed.error = "mirror shed: already at the cap of 1 mirrors in flight";
  mirrors.record(shed);
  EXPECT_EQ(mirrors.ended(Mirrors::Outcome::ok), 2U);
  EXPECT_EQ(mirrors.ended(Mirrors::Outcome::shed), 1U);
  EXPECT_EQ(mirrors.ended(Mirrors::Outcome::failed), 0U);
}

// Codes 99 and 600 share the label `other`, which gives that line its count of 2, while 599 keeps
// a label of its own. Odd upstream codes thus cannot add ever more series.
TEST(GatewayMetrics, LabelsOnlyTheGatewaysOwnValues) {
  GatewayMetrics m;
  const meter::Metered reported{meter::Reported{5, 7}};
  const meter::Metered unreported{meter::Unreported{3}};
  m.request_done("candidate", 200, true, std::chrono::milliseconds(20), &reported);
  // `Unreported{3}` adds one to the unreported answers, not three, and the null pointers in the
  // next two calls add nothing, so the expected total is 1.
  m.request_done("incumbent", 99, false, std::chrono::milliseconds(1), &unreported);
  m.request_done("incumbent", 600, false, std::chrono::milliseconds(1), nullptr);
  m.request_done("incumbent", 599, false, std::chrono::milliseconds(1), nullptr);
  // Buckets are cumulative upper bounds in seconds: 3 ms is 0.003, which lies above 0.0025 and
  // within 0.005, so the first of these buckets shows 0 and the second 1.
  m.first_byte("candidate", std::chrono::milliseconds(3));
  metrics::Exposition out;
  m.write(out);
  // `text()` is called on an rvalue, so `out` is not to be used after this.
  const std::string text = std::move(out).text();
  for (const char* line : {
           R"(tarvo_requests_total{backend="candidate",code="200",streaming="true"} 1)",
           R"(tarvo_requests_total{backend="incumbent",code="other",streaming="false"} 2)",
           R"(tarvo_requests_total{backend="incumbent",code="599",streaming="false"} 1)",
           R"(tarvo_tokens_total{backend="candidate",kind="prompt"} 5)",
           R"(tarvo_tokens_total{backend="candidate",kind="completion"} 7)",
           R"(tarvo_unreported_answers_total{backend="incumbent"} 1)",
           R"(tarvo_stream_first_byte_seconds_bucket{backend="candidate",le="0.0025"} 0)",
           R"(tarvo_stream_first_byte_seconds_bucket{backend="candidate",le="0.005"} 1)",
           R"(tarvo_request_duration_seconds_sum{backend="candidate",streaming="true"} 0.02)",
       }) {
    SCOPED_TRACE(line);
    // The added newline anchors the end of the line; without it, an expected value of 1 would also
    // match 12.
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarvo::gateway
