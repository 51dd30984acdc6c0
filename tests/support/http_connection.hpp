#pragma once
// A small blocking HTTP/1.1 client over a raw socket, for tests that need to send odd bytes,
// read a streamed body chunk by chunk, or leave in the middle of an answer.
//
//   HttpConnection c(port);
//   c.send_request("POST", "/v1/chat/completions", body, {{"x-request-id", "r1"}});
//   HttpResponse head = c.read_head();
//   while (auto chunk = c.read_chunk()) ...            // chunked bodies, one chunk at a time
//   c.close();                                         // leave without reading the rest
//
// Every read has a timeout (default 10 s) and throws std::runtime_error when it passes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case, in order
  std::string body;                                          // de-chunked
  std::vector<std::string> chunks;  // the body's chunks as framed by the server (chunked only)
  bool complete = false;            // the body ended as its framing says (not cut off)

  // The first value of a header (lower-case name).
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
  [[nodiscard]] std::size_t header_count(const std::string& name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send_raw(std::string_view bytes);
  // Sends a request with host and content-length (when there is a body or the method is POST).
  void send_request(const std::string& method, const std::string& target,
                    const std::string& body = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Reads the status line and headers only.
  HttpResponse read_head();
  // For a chunked body after read_head: the next chunk, or nullopt at the terminating chunk.
  // Throws when the connection ends before it.
  std::optional<std::string> read_chunk();
  // Reads a whole response (head and body, any framing). A body cut off by the server comes
  // back with complete == false.
  HttpResponse read_response();

  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

  // True when the server has closed the connection (reads end of stream within the timeout).
  bool closed_by_server(std::chrono::milliseconds wait);
  void close();
  // Stops sending (a half-close): the server sees the end of the request stream, and can still
  // answer.
  void shutdown_send();
  // Leaves with a reset instead of an orderly close.
  void reset();
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  bool fill(std::size_t want);  // false at end of stream
  bool read_more();
  std::string take(std::size_t n);
  std::size_t find(const std::string& needle);  // waits for it; npos at end of stream
  void read_body(HttpResponse& r, const std::string& method);

  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_;
  std::string last_method_;
};

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace tarvo::test
