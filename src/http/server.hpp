#pragma once
// The HTTP/1.1 server: keep-alive connections, each a task on one worker, requests routed by
// exact path and method to handlers that see only `Request` and `Response`.
//
// The server answers by itself: 404 (unknown path, empty body), 405 (known path, other method),
// 413 with "Failed to buffer the request body: length limit exceeded" when a POST body exceeds
// limits::max_request_body (the handler does not run; the connection is closed after the
// client had time to read the answer), 400 or 431 for requests it cannot parse (then closes).
// A head with a transfer coding that does not end in chunked, or an HTTP/1.1 head without
// exactly one host (any head with more than one), is refused with 400 the same way.
// A GET route reads no body: a request that carries one is answered, then its connection closed.
// While a handler runs or a streamed body is relayed, a client whose connection fails (a reset)
// cancels the handler (or drops the stream), so abandoned work stops at once; a client that only
// shuts down its sending side after its request (a half-close) still gets its answer.
//
// Client deadlines (ServerSettings): a request head must be complete within the client timeout
// of its first byte (of the connection's start, for a connection's first request); reading a
// body and writing an answer may each stall (no byte moves) for at most the client timeout; a
// kept-alive connection may sit idle between requests for at most the keep-alive timeout. When
// one passes the connection closes, after a 408 when part of a head had arrived. A stream that
// flows is never cut; waiting for a handler or for a stream's next piece has no client deadline.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/drain.hpp"
#include "http/message.hpp"
#include "runtime/workers.hpp"

namespace tarvo::http {

enum class Method { get, post };

using Handler = std::function<asio::awaitable<Response>(Request)>;

class HandlerTable {
 public:
  // Registers `handler` for exactly `path` (no prefix, no trailing-slash tolerance).
  void add(Method method, std::string path, Handler handler);
  // Registers `handler` for every other path that starts with `prefix`, whatever the method;
  // its bodies are read as a POST route's. Exact paths win, under any method.
  void add_prefix(std::string prefix, Handler handler);

  struct Lookup {
    const Handler* handler = nullptr;  // null: 404 or 405
    bool path_known = false;           // the path exists under another method: 405
    std::string_view allow;            // the methods the path takes, for the 405's `allow`
    bool reads_body = false;           // the handler takes the request's body
  };
  // `path` excludes the query string.
  [[nodiscard]] Lookup find(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::string path;
    Handler get;
    Handler post;
    std::string allow;
  };
  std::vector<Entry> entries_;
  std::string prefix_;
  Handler prefix_handler_;
};

// What the server counts about its clients' connections, for the metrics page: those open now
// and those accepted only to be closed at once (at the cap or short of descriptors).
struct ServerCounters {
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> refused{0};
};

struct ServerSettings {
  std::chrono::nanoseconds client_timeout;
  std::chrono::nanoseconds keepalive_timeout;
  // Client connections open at once. A connection past it, or one that arrives while the process
  // is out of descriptors, is accepted and closed at once; WARN "connection refused" (fields
  // `reason` and `count`, the refusals since the last such line) is written at most every
  // limits::refusal_log_interval.
  std::size_t max_connections;
  // Where the counts go; none: the server keeps its own.
  std::shared_ptr<ServerCounters> counters = nullptr;
};

// Accepts on `listener` (bound, listening, on workers.at(0)) and serves each connection on the
// next worker in turn, running every worker until accepting fails for good (returns that error)
// or the workers are stopped (returns no error). With a `drain` (drain.hpp), beginning it closes
// the listener and lets the connections finish what they are doing.
boost::system::error_code serve(asio::ip::tcp::acceptor& listener, runtime::Workers& workers,
                                std::shared_ptr<const HandlerTable> handlers,
                                const ServerSettings& settings,
                                std::shared_ptr<Drain> drain = nullptr);

}  // namespace tarvo::http
