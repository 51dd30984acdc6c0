#include "support/programs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/http_connection.hpp"

namespace tarvo::test {

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_until_accepting(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

MockUpstream::MockUpstream(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{"--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>(TARVO_MOCK_BIN, args);
  const std::string prefix = "listening 127.0.0.1:";
  if (!process_->wait_for_stdout("\n", 20s)) {
    throw std::runtime_error("the mock upstream did not start: " + process_->stderr_text());
  }
  std::string out = process_->stdout_text();
  auto at = out.find(prefix);
  if (at == std::string::npos) throw std::runtime_error("unexpected mock output: " + out);
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + prefix.size())));
}

std::string MockUpstream::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

nlohmann::json MockUpstream::requests() const {
  auto r = http_request(port_, "GET", "/_mock/requests");
  if (r.status != 200) throw std::runtime_error("GET /_mock/requests failed");
  return nlohmann::json::parse(r.body);
}

void MockUpstream::clear_requests() const {
  http_request(port_, "DELETE", "/_mock/requests");
}

Gateway::Gateway(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env,
                 const std::string& working_dir) {
  bool has_port = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") {
      has_port = true;
      port_ = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
    }
  }
  // A free port can be taken by another program before the gateway binds it (tests run side
  // by side): then the gateway is started again on another one.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> with_port = args;
    if (!has_port) {
      port_ = free_port();
      with_port.insert(with_port.end(), {"--port", std::to_string(port_)});
    }
    process_ = std::make_unique<ChildProcess>(TARVO_GATEWAY_BIN, with_port, env, working_dir);
    const std::string failure = wait_until_started();
    if (failure.empty()) return;
    const bool port_taken = failure.find("error: cannot bind") != std::string::npos;
    if (has_port || !port_taken || attempt == 4) throw std::runtime_error(failure);
  }
}

std::string Gateway::wait_until_started() {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->wait_exit(0ms)) {
      return "the gateway ended at start: " + process_->stdout_text() + process_->stderr_text();
    }
    if (wait_until_accepting(port_, 100ms)) {
      // The banner is complete before the gateway binds; make sure it has been read too.
      process_->wait_for_stdout("nothing else changes.\n\n", 5s);
      // Another program on the port accepts too: a gateway that could not bind has ended.
      if (process_->wait_exit(20ms)) continue;
      return {};
    }
  }
  return "the gateway did not start accepting";
}

nlohmann::json get_json(std::uint16_t port, const std::string& path) {
  auto r = http_request(port, "GET", path);
  if (r.status != 200) {
    throw std::runtime_error("GET " + path + " answered " + std::to_string(r.status));
  }
  return nlohmann::json::parse(r.body);
}

namespace {

// GET `path` (a JSON list) until it holds at least `count` entries or `timeout` passes.
nlohmann::json wait_for_list(std::uint16_t port, const std::string& path, std::size_t count,
                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    nlohmann::json list = get_json(port, path);
    if (list.size() >= count || std::chrono::steady_clock::now() >= deadline) return list;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

nlohmann::json wait_for_records(std::uint16_t port, std::size_t count,
                                std::chrono::milliseconds timeout) {
  return wait_for_list(port, "/metrics/requests", count, timeout);
}

nlohmann::json wait_for_mirrors(std::uint16_t port, std::size_t count,
                                std::chrono::milliseconds timeout) {
  return wait_for_list(port, "/metrics/mirrors", count, timeout);
}

nlohmann::json wait_for_agreement(std::uint16_t port, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    nlohmann::json figures = get_json(port, "/metrics/agreement");
    const auto settled = figures["pairs"].get<std::size_t>() +
                         figures["candidate_failed"].get<std::size_t>() +
                         figures["unpaired"].get<std::size_t>() +
                         figures["unscored"].get<std::size_t>();
    if (settled >= count || std::chrono::steady_clock::now() >= deadline) return figures;
    std::this_thread::sleep_for(20ms);
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::map<std::string, std::optional<std::string>> plain_log_env(const std::string& filter) {
  return {{"NO_COLOR", "1"}, {"TARVO_LOG", filter}};
}

}  // namespace tarvo::test
