// Mirror sampling over real sockets: with --mirror-percent, only requests whose bucketing key
// falls in the share are mirrored, the same key always alike; the rest are served as without a
// mirror, with the phase's reason kept.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "router/router.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

// Runs the same 30 keys at 0, 50 and 100 percent with a new gateway each time, then compares the
// records and the candidate's requests with what the router's own sampling function says.
TEST(MirrorSampling, OnlyTheSampledShareIsMirroredStickyPerKey) {
  MockUpstream incumbent;
  MockUpstream candidate;
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("key-" + std::to_string(i));
  for (int percent : {0, 50, 100}) {
    SCOPED_TRACE(percent);
    // The candidate outlives each gateway, so the previous round's requests would spoil the count.
    candidate.clear_requests();
    Gateway gw({"--upstream", incumbent.url(), "--candidate", candidate.url(), "--no-capture",
                "--mirror-percent", std::to_string(percent)});
    std::size_t expected = 0;
    for (int round = 0; round < 2; ++round) {  // every key twice
      for (const auto& key : keys) {
        // The key doubles as the model name, so that records and forwarded bodies can be traced
        // back to it; x-request-id carries it as the bucketing key.
        const json body = {{"model", key},
                           {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
        auto r = http_request(gw.port(), "POST", "/v1/chat/completions", body.dump(),
                              {{"content-type", "application/json"}, {"x-request-id", key}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("x-tarvo-backend"), "incumbent");
        // Added per request, so a sampled key counts twice, once for each round.
        expected += router::mirror_sampled(key, static_cast<std::uint8_t>(percent)) ? 1 : 0;
      }
    }
    if (percent == 0) {
      EXPECT_EQ(expected, 0u);
    } else if (percent == 100) {
      EXPECT_EQ(expected, 2 * keys.size());
    } else {
      // With 60 requests, both bounds are strict so that the 50 percent case has mirrored and
      // unmirrored keys to check.
      EXPECT_GT(expected, 0u);
      EXPECT_LT(expected, 2 * keys.size());
    }

    // Waits for 2 * 30 = 60 records, since sampling must not cost a request its record.
    const json records = wait_for_records(gw.port(), 2 * keys.size());
    ASSERT_EQ(records.size(), 2 * keys.size());
    for (const auto& record : records) {
      const std::string key = record["model"];
      SCOPED_TRACE(key);
      const bool sampled = router::mirror_sampled(key, static_cast<std::uint8_t>(percent));
      EXPECT_EQ(record["mirrored_to"], sampled ? json("candidate") : json(nullptr));
      EXPECT_EQ(record["reason"], std::string(router::reasons::shadow));
    }
    // The candidate received exactly the sampled requests (mirrors finish after the answers).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends at the expected count or after 10 s; a shortfall or a surplus then shows in the size
    // check below.
    while (candidate.requests().size() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const json seen = candidate.requests();
    EXPECT_EQ(seen.size(), expected);
    // The count alone would not notice a wrong key mirrored in place of a right one.
    for (const auto& request : seen) {
      const json sent = json::parse(request["body"].get<std::string>());
      EXPECT_TRUE(router::mirror_sampled(sent["model"].get<std::string>(),
                                         static_cast<std::uint8_t>(percent)))
          << request.dump();
    }
  }
}

}  // namespace
}  // namespace tarvo::test
