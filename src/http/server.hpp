#pragma once
// The HTTP/1.1 server: keep-alive connections, each a task on one worker, requests routed by
// exact path and method to handlers that see only `Request` and `Response`.
//
// The server answers by itself: 404 (unknown path, empty body), 405 (known path, other method),
// 413 with "Failed to buffer the request body: length limit exceeded" when a POST body exceeds
// limits::max_request_body (the handler does not run; the connection is closed after the
// client had time to read the answer), 400 or 431 for requests it cannot parse (then closes).
// A GET route reads no body: a request that carries one is answered, then its connection closed.
// While a handler runs or a streamed body is relayed, a client that closes its connection
// cancels the handler (or drops the stream), so abandoned work stops at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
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

  struct Lookup {
    const Handler* handler = nullptr;  // null: 404 or 405
    bool path_known = false;           // the path exists under another method: 405
    std::string_view allow;            // the methods the path takes, for the 405's `allow`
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
};

// Accepts on `listener` (bound, listening, on workers.at(0)) and serves each connection on the
// next worker in turn, running every worker until accepting fails for good (returns that error)
// or the workers are stopped (returns no error). With a `drain` (drain.hpp), beginning it closes
// the listener and lets the connections finish what they are doing.
boost::system::error_code serve(asio::ip::tcp::acceptor& listener, runtime::Workers& workers,
                                std::shared_ptr<const HandlerTable> handlers,
                                std::shared_ptr<Drain> drain = nullptr);

}  // namespace tarvo::http
