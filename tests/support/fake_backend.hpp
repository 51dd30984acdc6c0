#pragma once
// A scripted TCP server on 127.0.0.1 for backends the mock upstream cannot play: redirects,
// answers written by hand, or watching whether the gateway closed its connection.
//
//   FakeBackend backend([](FakeConnection& c) {
//     auto request = c.read_request();          // head and body (content-length)
//     c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
//   });
//
// Each accepted connection runs the script on its own thread; the destructor stops accepting,
// shuts every connection down and joins the threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}

  // The next request (head and body), or nullopt when the peer closed first.
  std::optional<std::string> read_request(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool send(std::string_view bytes);
  // True when the peer closes the connection within `timeout` (data it sends is discarded).
  bool wait_closed(std::chrono::milliseconds timeout);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
};

class FakeBackend {
 public:
  using Script = std::function<void(FakeConnection&)>;

  explicit FakeBackend(Script script);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/v1") const;
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  void accept_loop();

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarvo::test
