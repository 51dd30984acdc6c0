/*
 * Runs the telemetry handler as a real coroutine and checks the JSON document it answers with. The
 * backends point at loopback ports with no listener, so fetching their metrics fails without any
 * outside service, while the host probe is a function that each test supplies. `serve_once` drives
 * the coroutine on a thread of its own and hands back the response, its parsed body and that
 * thread's id. The tests then check how a failed or successful probe shows up in the document, and
 * that the probe runs off the event loop.
 */
#include "gateway/engine_handler.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "telemetry/engine_report.hpp"

namespace tarvo::gateway {
namespace {

// A loopback port that nothing listens on (bound, then released).
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // `sin_port` stays 0, which asks the kernel to pick a free port; `getsockname` then reads back
  // which one it chose.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  // The port is stored in network byte order and must be converted before it is put into a URL.
  return ntohs(addr.sin_port);
}

// Runs the handler on an event loop of its own thread, as a worker would.
struct Served {
  Response response;
  nlohmann::json document;
  std::thread::id loop_thread;
};

Served serve_once(std::shared_ptr<AppState> state, HostProbe probe) {
  asio::io_context loop;
  std::thread::id loop_thread;
  // The coroutine is queued before the loop starts, because `run()` returns at once when it finds
  // no work. With `use_future`, the result or an exception crosses over to the calling thread.
  auto future =
      asio::co_spawn(loop, engine_telemetry(std::move(state), std::move(probe)), asio::use_future);
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    loop.run();
  });
  Served served;
  // This blocks until the handler has finished on the other thread.
  served.response = future.get();
  // The join must come before `loop_thread` is read, since the runner writes it, and before `loop`
  // and the other captured locals go out of scope.
  runner.join();
  served.document = nlohmann::json::parse(served.response.body);
  served.loop_thread = loop_thread;
  return served;
}

std::shared_ptr<AppState> state_with(router::Backend incumbent, router::Backend candidate) {
  auto client = HttpClient::create();
  if (!client.ok()) throw std::runtime_error(client.error());
  return std::make_shared<AppState>(
      router::Router(std::move(incumbent), std::move(candidate), router::Phase::shadow()),
      client.value(), std::nullopt);
}

// An exception from the probe must not fail the request: the host is reported as unavailable with
// a fixed reason, without the exception's own text, and the backends are still listed.
TEST(EngineHandler, AFailedProbeTaskIsAnUnavailableHostAndTheAnswerStill200) {
  const std::string incumbent_origin = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::string candidate_origin = "http://127.0.0.1:" + std::to_string(closed_port());
  auto state = state_with({"incumbent", incumbent_origin + "/v1", std::nullopt},
                          {"candidate", candidate_origin + "/", std::nullopt});
  // A default-constructed id belongs to no thread, so it still marks a probe that never ran when
  // it is compared below.
  std::thread::id probe_thread;
  // The return type has to be written out, because a lambda that only throws would be deduced to
  // return void.
  const Served served = serve_once(state, [&]() -> host::Support {
    probe_thread = std::this_thread::get_id();
    throw std::runtime_error("the probe broke");
  });

  EXPECT_EQ(served.response.status, 200u);
  ASSERT_EQ(served.response.headers.size(), 1u);
  EXPECT_EQ(served.response.headers[0],
            (std::pair<std::string, std::string>{"content-type", "application/json"}));
  // The probe ran, and not on the event loop's thread.
  EXPECT_NE(probe_thread, std::thread::id());
  EXPECT_NE(probe_thread, served.loop_thread);

  const auto& doc = served.document;
  EXPECT_EQ(doc["host"],
            (nlohmann::json{{"status", "unavailable"}, {"reason", "host probe task failed"}}));
  EXPECT_TRUE(doc["host_starvation"].is_null());
  ASSERT_EQ(doc["backends"].size(), 2u);
  // The candidate is expected first although the router is given the incumbent first. Each URL is
  // the backend's base with `/metrics` added and a trailing slash dropped: `/v1` gives
  // `/v1/metrics`, and `/` gives just `/metrics`.
  const std::pair<const char*, std::string> want[] = {
      {"candidate", candidate_origin + "/metrics"},
      {"incumbent", incumbent_origin + "/v1/metrics"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].first);
    const auto& entry = doc["backends"][i];
    EXPECT_EQ(entry["backend"], want[i].first);
    const std::string error = entry["telemetry"]["error"];
    // Only the start of the message is fixed, since the reason after the colon depends on how the
    // connection failed.
    EXPECT_EQ(error.rfind("could not reach " + want[i].second + ": ", 0), 0u) << error;
    EXPECT_TRUE(entry["contradicts_plan"].empty());
    // With neither engine metrics nor host figures there is nothing to calculate from, so the
    // derived values are null and not zero.
    for (const auto& [key, value] : entry["derived"].items()) EXPECT_TRUE(value.is_null()) << key;
  }
}

TEST(EngineHandler, ProbeResultIsPublishedAsTheHost) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  // Both sides name the same backend at the same URL, which is why a single entry is expected in
  // the list.
  auto state = state_with({"incumbent", url, std::nullopt}, {"incumbent", url, std::nullopt});
  const Served served = serve_once(state, [] {
    return host::Support(host::Available{{{0, "GPU", 78000, 80000, 12, 40, 150.0}}});
  });
  const auto& doc = served.document;
  ASSERT_EQ(doc["backends"].size(), 1u);
  EXPECT_EQ(doc["backends"][0]["backend"], "incumbent");
  // The share is 78000 / 80000 = 0.975. It comes from the probe's device alone, so it is present
  // even though the backend's own metrics could not be fetched.
  EXPECT_EQ(doc["backends"][0]["derived"]["host_memory_used"], 0.975);
  EXPECT_EQ(doc["host"]["status"], "available");
  EXPECT_EQ(doc["host"]["devices"][0]["utilisation_pct"], 12);
  EXPECT_EQ(doc["source"], std::string(telemetry::telemetry_source));
}

// A probe with state of its own (here a long device name, so the probe's target lives on the
// heap) is handed to the pool and released exactly once.
TEST(EngineHandler, AProbeWithStateOfItsOwnIsReleasedOnce) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  auto state = state_with({"incumbent", url, std::nullopt}, {"incumbent", url, std::nullopt});
  const std::string name(200, 'G');
  // The name is captured by value, so the closure owns a copy and the local one is still there for
  // the comparison afterwards.
  const Served served = serve_once(state, [name] {
    return host::Support(host::Available{{{0, name, 1, 2, 3, std::nullopt, std::nullopt}}});
  });
  EXPECT_EQ(served.document["host"]["devices"][0]["name"], name);
}

}  // namespace
}  // namespace tarvo::gateway
