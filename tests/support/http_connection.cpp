#include "support/http_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarvo::test {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::size_t HttpResponse::header_count(const std::string& name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) count += n == name ? 1 : 0;
  return count;
}

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  close();
}

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::reset() {
  if (fd_ < 0) return;
  linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void HttpConnection::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpConnection::send_request(const std::string& method, const std::string& target,
                                  const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") {
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  last_method_ = method;
  send_raw(out);
}

bool HttpConnection::read_more() {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) throw std::runtime_error("read timed out");
  if (ready < 0) throw std::runtime_error("poll failed");
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;  // end of stream or reset
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool HttpConnection::fill(std::size_t want) {
  while (buf_.size() < want) {
    if (!read_more()) return false;
  }
  return true;
}

std::string HttpConnection::take(std::size_t n) {
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::size_t HttpConnection::find(const std::string& needle) {
  for (;;) {
    auto at = buf_.find(needle);
    if (at != std::string::npos) return at;
    if (!read_more()) return std::string::npos;
  }
}

HttpResponse HttpConnection::read_head() {
  HttpResponse r;
  auto end = find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("connection closed before a response");
  std::string head = take(end + 4);
  r.status = std::stoi(head.substr(9, 3));
  std::size_t at = head.find("\r\n") + 2;
  while (at + 2 < head.size()) {
    std::size_t line_end = head.find("\r\n", at);
    std::string line = head.substr(at, line_end - at);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(std::move(name), std::move(value));
    at = line_end + 2;
  }
  return r;
}

std::optional<std::string> HttpConnection::read_chunk() {
  auto line_end = find("\r\n");
  if (line_end == std::string::npos) throw std::runtime_error("connection ended inside a body");
  std::size_t size = std::stoul(take(line_end + 2), nullptr, 16);
  if (size == 0) {
    if (find("\r\n") == std::string::npos) throw std::runtime_error("connection ended in trailer");
    take(2);
    return std::nullopt;
  }
  if (!fill(size + 2)) throw std::runtime_error("connection ended inside a chunk");
  return take(size + 2).substr(0, size);
}

void HttpConnection::read_body(HttpResponse& r, const std::string& method) {
  if (method == "HEAD" || r.status == 204 || r.status == 304 || r.status < 200) {
    r.complete = true;
    return;
  }
  if (r.header("transfer-encoding") == "chunked") {
    try {
      while (auto chunk = read_chunk()) {
        r.body += *chunk;
        r.chunks.push_back(std::move(*chunk));
      }
      r.complete = true;
    } catch (const std::runtime_error& e) {
      if (std::string_view(e.what()) == "read timed out") throw;
      r.complete = false;
    }
    return;
  }
  if (auto length = r.header("content-length")) {
    std::size_t n = std::stoul(*length);
    r.complete = fill(n);
    r.body = take(std::min(n, buf_.size()));
    return;
  }
  while (read_more()) {
  }
  r.body = take(buf_.size());
  r.complete = true;  // delimited by the close
}

HttpResponse HttpConnection::read_response() {
  HttpResponse r = read_head();
  read_body(r, last_method_);
  return r;
}

HttpResponse HttpConnection::request(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  send_request(method, target, body, headers);
  return read_response();
}

bool HttpConnection::closed_by_server(std::chrono::milliseconds wait) {
  auto saved = timeout_;
  timeout_ = wait;
  bool closed = false;
  try {
    while (read_more()) {
    }
    closed = true;
  } catch (const std::runtime_error&) {
    closed = false;
  }
  timeout_ = saved;
  return closed;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpConnection c(port);
  return c.request(method, target, body, headers);
}

}  // namespace tarvo::test
