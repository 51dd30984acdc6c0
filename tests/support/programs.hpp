#pragma once
// The real programs under test, started as child processes on the loopback address.
//
//   MockUpstream mock;                                    // ephemeral port, ready on return
//   Gateway gw({"--upstream", mock.url(), "--no-capture"});  // a free port, accepting on return
//   auto r = http_request(gw.port(), "GET", "/healthz");
//   nlohmann::json seen = mock.requests();                // what the mock received

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tarvo::test {

// A port that was free a moment ago (bound to 0 and released).
std::uint16_t free_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool wait_until_accepting(std::uint16_t port, std::chrono::milliseconds timeout);

class MockUpstream {
 public:
  explicit MockUpstream(const std::vector<std::string>& extra_args = {});

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Base URL in the form the gateway takes: http://127.0.0.1:<port>/v1
  [[nodiscard]] std::string url() const;
  // The chat-completions requests received, oldest first (GET /_mock/requests).
  [[nodiscard]] nlohmann::json requests() const;
  void clear_requests() const;
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

class Gateway {
 public:
  // Adds "--port <free port>" unless `args` has one (and another when that one was taken
  // before the gateway could bind it). Waits until the gateway accepts connections; throws with
  // its output when it ends first.
  explicit Gateway(std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {},
                   const std::string& working_dir = {});

  [[nodiscard]] std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  // Empty once the gateway accepts connections; else what went wrong.
  std::string wait_until_started();

  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// GET `path` and parse the body as JSON (throws unless the status is 200).
nlohmann::json get_json(std::uint16_t port, const std::string& path);

// GET /metrics/requests until it lists at least `count` records (they are written when an
// answer completes, which may be just after the client saw its end); returns the last list.
nlohmann::json wait_for_records(std::uint16_t port, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET /metrics/mirrors until it lists at least `count` mirror records (a mirror finishes after
// the client's answer); returns the last list.
nlohmann::json wait_for_mirrors(std::uint16_t port, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// GET /metrics/agreement until at least `count` mirrored requests are settled in it (scored,
// or counted as candidate_failed, unpaired or unscored); returns the last figures.
nlohmann::json wait_for_agreement(std::uint16_t port, std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How many times `part` occurs in `text` (log lines of one kind in a program's output).
std::size_t count_of(const std::string& text, const std::string& part);

// Environment for a gateway whose log lines tests read: no colour, and the given filter.
std::map<std::string, std::optional<std::string>> plain_log_env(const std::string& filter);

}  // namespace tarvo::test
