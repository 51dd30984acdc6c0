// The server's connections. Requests are parsed by hand (http/wire_parse.hpp), straight out of
// each connection's buffer. Responses are framed by hand: a head in one buffer, then the body
// (whole, or chunk by chunk), each written with one gather write.
#include "http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

#include "common/limits.hpp"
#include "common/log.hpp"
#include "http/drain.hpp"
#include "http/read_buffer.hpp"
#include "http/request_head.hpp"
#include "http/socket_write.hpp"

namespace tarvo::http {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "tarvo_gateway::proxy";
constexpr std::string_view too_large_body =
    "Failed to buffer the request body: length limit exceeded";

// --- response framing --------------------------------------------------------------------

bool bodiless_status(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

enum class Framing { length, chunked, none };

// "HTTP/1.1 <status> <reason>\r\n" for every three-digit status, made once.
class StatusLines {
 public:
  StatusLines() {
    for (unsigned status = 100; status < 1000; ++status) {
      std::string line = "HTTP/1.1 " + std::to_string(status) + ' ';
      const auto reason =
          boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
      if (reason != "<unknown-status>") line += reason;
      line += "\r\n";
      lines_[status - 100] = std::move(line);
    }
  }
  [[nodiscard]] std::string_view of(unsigned status) const {
    if (status >= 100 && status < 1000) return lines_[status - 100];
    return "HTTP/1.1 500 Internal Server Error\r\n";
  }

 private:
  std::array<std::string, 900> lines_;
};

const StatusLines& status_lines() {
  static const StatusLines lines;
  return lines;
}

// Appends the pieces to `out` (sized beforehand). An empty piece may have no data at all (an
// empty header value), and memcpy must not be handed a null pointer even for no bytes.
char* put(char* out, std::string_view piece) {
  if (piece.empty()) return out;
  std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

std::string head_of(const Response& r, Framing framing, std::size_t length, bool keep_alive,
                    unsigned version) {
  static constexpr std::string_view length_field = "content-length: ";
  static constexpr std::string_view chunked_field = "transfer-encoding: chunked\r\n";
  static constexpr std::string_view close_field = "connection: close\r\n";
  static constexpr std::string_view keep_alive_field = "connection: keep-alive\r\n";
  const std::string_view status_line = status_lines().of(r.status);
  char digits[24];
  std::size_t digit_count = 0;
  std::size_t size = status_line.size() + 2;
  for (const auto& [name, value] : r.headers) size += name.size() + value.size() + 4;
  if (framing == Framing::length) {
    digit_count = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof(digits), length).ptr - digits);
    size += length_field.size() + digit_count + 2;
  } else if (framing == Framing::chunked) {
    size += chunked_field.size();
  }
  const std::string_view connection =
      !keep_alive ? close_field : (version < 11 ? keep_alive_field : std::string_view());
  size += connection.size();
  std::string out;
  out.resize(size);
  char* p = put(out.data(), status_line);
  for (const auto& [name, value] : r.headers) {
    p = put(p, name);
    p = put(p, ": ");
    p = put(p, value);
    p = put(p, "\r\n");
  }
  if (framing == Framing::length) {
    p = put(p, length_field);
    p = put(p, std::string_view(digits, digit_count));
    p = put(p, "\r\n");
  } else if (framing == Framing::chunked) {
    p = put(p, chunked_field);
  }
  p = put(p, connection);
  put(p, "\r\n");
  return out;
}

// --- client liveness ---------------------------------------------------------------------

// A connection's task and the watch on its client share this. The watch runs while a handler
// works or a streamed body is relayed; when the client closes, it cancels the task's current
// operation through `cancel` (bound to the task's cancellation slot), so abandoned work stops
// at once. The task then ends: after `gone`, every further wait of it fails.
struct Liveness {
  asio::cancellation_signal cancel;
  bool gone = false;
  bool watching = false;
  std::uint64_t watch = 0;  // the current watch; an older one's late completion is ignored
  char probe = 0;
  // The server's drain and this connection's entry in it (both null when serving without one).
  std::shared_ptr<Drain> drain;
  std::shared_ptr<Drain::Entry> entry;
};

// Peeks at the client's side of the connection without consuming anything: an error (a reset)
// means it left. Bytes mean a pipelined request, and end of stream a client that has sent all
// it will send but may still read (a half-close): either way the watch ends, and only a failed
// write can tell later that the client is gone.
void watch_client(const std::shared_ptr<tcp::socket>& socket,
                  const std::shared_ptr<Liveness>& live) {
  live->watching = true;
  const std::uint64_t watch = ++live->watch;
  socket->async_receive(
      asio::buffer(&live->probe, 1), tcp::socket::message_peek,
      [socket, live, watch](const error_code& ec, std::size_t) {
        if (watch != live->watch) return;
        live->watching = false;
        if (ec == asio::error::operation_aborted || !ec || ec == asio::error::eof) {
          return;
        }
        live->gone = true;
        live->cancel.emit(asio::cancellation_type::terminal);
      });
}

void stop_watching(tcp::socket& socket, Liveness& live) {
  if (!live.watching) return;
  ++live.watch;
  live.watching = false;
  error_code ignored;
  socket.cancel(ignored);
}

// --- client deadlines --------------------------------------------------------------------

// What a connection waits for, as far as its client's deadlines go: the rest of a request head,
// more of a request body, the client to take more of an answer, or the next request. Other waits
// (a handler, a streamed body's next piece, a lingering close) have no client deadline.
enum class Wait : std::uint8_t { none, head, body, write, idle };

class Watchdog;

// One connection's deadline state. Reads and writes only count their progress; no clock is read
// on the request path. The worker's watchdog compares, tick by tick.
struct Deadline {
  Deadline(std::shared_ptr<Watchdog> dog, tcp::socket& s);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void begin(Wait w);

  std::shared_ptr<Watchdog> watchdog;
  tcp::socket& socket;
  Wait wait = Wait::none;
  std::uint64_t since = 0;     // the tick at which the wait began or last made progress
  std::uint64_t progress = 0;  // bumped by every read or write that moved bytes
  std::uint64_t seen = 0;      // `progress` as the watchdog saw it last
  bool expired = false;        // the watchdog ended the wait (its socket's operations cancelled)
  Deadline* prev = nullptr;
  Deadline* next = nullptr;
};

// One per worker, on that worker's thread: a timer that ticks a few times per shortest deadline
// and ends the waits of the worker's connections that passed theirs. A head must be complete
// within the client timeout of its first byte (of the connection's start, for the first one);
// a body read or an answer's write must move some bytes within it; an idle kept-alive connection
// must start its next request within the keep-alive timeout. A deadline passes between its
// length and its length plus two ticks after it started.
class Watchdog {
 public:
  explicit Watchdog(const ServerSettings& settings)
      : tick_(tick_for(settings)),
        client_ticks_(ticks_in(settings.client_timeout)),
        idle_ticks_(ticks_in(settings.keepalive_timeout)) {}

  [[nodiscard]] std::uint64_t ticks() const { return ticks_; }

  void add(Deadline& d) {
    d.next = first_;
    if (first_ != nullptr) first_->prev = &d;
    first_ = &d;
  }
  void remove(Deadline& d) {
    (d.prev != nullptr ? d.prev->next : first_) = d.next;
    if (d.next != nullptr) d.next->prev = d.prev;
    d.prev = d.next = nullptr;
  }

  static asio::awaitable<void> run(std::shared_ptr<Watchdog> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto at = std::chrono::steady_clock::now();
    for (;;) {
      at += self->tick_;
      timer.expires_at(at);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return;
      ++self->ticks_;
      self->sweep();
    }
  }

 private:
  static std::chrono::nanoseconds tick_for(const ServerSettings& s) {
    const std::chrono::nanoseconds shortest = std::min(s.client_timeout, s.keepalive_timeout);
    return std::clamp<std::chrono::nanoseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                std::chrono::seconds(1));
  }
  [[nodiscard]] std::uint64_t ticks_in(std::chrono::nanoseconds d) const {
    return static_cast<std::uint64_t>((d + tick_ - std::chrono::nanoseconds(1)) / tick_);
  }

  void sweep() {
    for (Deadline* d = first_; d != nullptr; d = d->next) {
      if (d->wait == Wait::none) continue;
      if (d->progress != d->seen) {
        d->seen = d->progress;
        if (d->wait == Wait::body || d->wait == Wait::write) d->since = ticks_;
      }
      const std::uint64_t limit = d->wait == Wait::idle ? idle_ticks_ : client_ticks_;
      // Cancelled again on every later tick while the wait lasts: a read that completed just
      // as it was cancelled does not leave the connection unguarded.
      if (ticks_ - d->since > limit) {
        d->expired = true;
        error_code ignored;
        d->socket.cancel(ignored);
      }
    }
  }

  std::chrono::nanoseconds tick_;
  std::uint64_t client_ticks_;
  std::uint64_t idle_ticks_;
  std::uint64_t ticks_ = 0;
  Deadline* first_ = nullptr;
};

Deadline::Deadline(std::shared_ptr<Watchdog> dog, tcp::socket& s)
    : watchdog(std::move(dog)), socket(s) {
  watchdog->add(*this);
}

Deadline::~Deadline() {
  watchdog->remove(*this);
}

void Deadline::begin(Wait w) {
  wait = w;
  since = watchdog->ticks();
  seen = progress;
}

// Reads what the socket has (or waits for some) into `buffer`.
asio::awaitable<error_code> read_more(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                      Deadline& deadline) {
  auto space = read_space(buffer, limits::server_read_buffer);
  auto [ec, n] = co_await socket.async_read_some(space, use_tuple);
  read_done(buffer, space.size(), n, limits::server_read_buffer);
  ++deadline.progress;
  co_return ec;
}

// Reads until `head` is whole, parsing it into `request`: done, or a head refused (bad,
// too_long), or need_more when the client closed, the connection broke or a deadline passed.
// An idle connection's head deadline starts with its first byte.
asio::awaitable<wire::Parse> read_head(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       wire::HeadReader& head, Request& request,
                                       Deadline& deadline) {
  for (;;) {
    if (buffer.size() > 0) {
      if (deadline.wait == Wait::idle) deadline.begin(Wait::head);
      const wire::Parse r = head.request(buffered(buffer), limits::max_request_head, request);
      if (r != wire::Parse::need_more) co_return r;
    }
    if (co_await read_more(socket, buffer, deadline)) co_return wire::Parse::need_more;
  }
}

// Reads the rest of the body `reader` expects into `body`, each read under the client deadline:
// done, a body refused (bad, too_long), or need_more when the client closed or the reads failed.
asio::awaitable<wire::Parse> read_body(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       wire::BodyReader& reader, std::string& body,
                                       Deadline& deadline) {
  deadline.begin(Wait::body);
  wire::Parse r = take_body(reader, buffer, body);
  while (r == wire::Parse::need_more) {
    if (co_await read_more(socket, buffer, deadline)) break;
    r = take_body(reader, buffer, body);
  }
  deadline.begin(Wait::none);
  co_return r;
}

// --- closing -----------------------------------------------------------------------------

// Closes after the client has read what we sent: stop sending, then discard what the client
// still sends until it closes or limits::lingering_close passes. Closing with unread input
// would reset the connection and could destroy the answer before the client read it.
asio::awaitable<void> lingering_close(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 16384> sink{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) co_return;
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits::lingering_close);
  co_await (drain() || deadline.async_wait(asio::use_awaitable));
  socket.close(ignored);
}

void graceful_close(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// --- writing -----------------------------------------------------------------------------

// Writing parts in order. What the socket takes at once is written right away, without a turn
// of the event loop (the socket is non-blocking); the rest goes as the client reads it, each
// write counted as progress, so a client that reads slowly but steadily is never cut while one
// that stops reading meets its deadline. The writes made for every request (a whole answer,
// each relayed piece) are
//   Parts parts = parts_of(...);
//   std::optional<bool> ok = write_at_once(socket, parts);
//   if (!ok) ok = co_await write_rest(socket, deadline, parts);
// so one that completes at once takes no coroutine frame; write_all does the same in one call
// for the rest.
using Parts = std::array<asio::const_buffer, 3>;

Parts parts_of(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  return {asio::buffer(a), asio::buffer(b), asio::buffer(c)};
}

// What the socket takes at once: true when every byte went, false when the write failed, nullopt
// when the rest (left in `parts`) must wait for write_rest. Most writes end here, with no
// coroutine of their own.
std::optional<bool> write_at_once(tcp::socket& socket, Parts& parts) {
  error_code ec;
  if (!write_now(socket, parts, ec)) return std::nullopt;
  return !ec;
}

// Writes what is left, as the socket drains; false when the write failed.
asio::awaitable<bool> write_rest(tcp::socket& socket, Deadline& deadline, Parts parts) {
  const Wait before = deadline.wait;
  deadline.begin(Wait::write);
  bool ok = true;
  for (;;) {
    auto [error, n] = co_await socket.async_write_some(parts, use_tuple);
    if (error) {
      ok = false;
      break;
    }
    ++deadline.progress;
    if (consume_parts(parts, n) == 0) break;
  }
  deadline.begin(before);
  co_return ok;
}

// The same in one call, with a coroutine frame of its own.
asio::awaitable<bool> write_all(tcp::socket& socket, Deadline& deadline, std::string_view a,
                                std::string_view b = {}) {
  Parts parts = parts_of(a, b);
  std::optional<bool> ok = write_at_once(socket, parts);
  if (!ok) ok = co_await write_rest(socket, deadline, parts);
  co_return *ok;
}

// Answers a request the server refuses by itself and closes the connection.
asio::awaitable<void> refuse(tcp::socket& socket, Deadline& deadline, unsigned status,
                             std::string_view body, unsigned version) {
  Response r;
  r.status = status;
  if (!body.empty()) r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  std::string head = head_of(r, Framing::length, body.size(), false, version);
  if (co_await write_all(socket, deadline, head, body)) co_await lingering_close(socket);
}

// Relays a streamed body. Returns true when the body ended cleanly and was fully written.
asio::awaitable<bool> relay(tcp::socket& socket, Deadline& deadline, BodyStream& stream,
                            bool chunked, bool discard) {
  for (;;) {
    StreamPiece piece = co_await stream.next();
    switch (piece.kind) {
      case StreamPiece::Kind::data: {
        if (discard || piece.bytes.empty()) break;
        char size_line[24];
        Parts parts = parts_of(piece.bytes);
        if (chunked) {
          int len = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.bytes.size());
          parts = parts_of(std::string_view(size_line, static_cast<size_t>(len)), piece.bytes,
                           "\r\n");
        }
        std::optional<bool> ok = write_at_once(socket, parts);
        if (!ok) ok = co_await write_rest(socket, deadline, parts);
        if (!*ok) co_return false;
        break;
      }
      case StreamPiece::Kind::end:
        if (chunked && !discard) co_return co_await write_all(socket, deadline, "0\r\n\r\n");
        co_return true;
      case StreamPiece::Kind::failed:
        co_return false;  // closing now leaves the client an incomplete body
    }
  }
}

// Writes a response; false when the connection must not be used again.
asio::awaitable<bool> write_response(tcp::socket& socket, Deadline& deadline, Response& r,
                                     bool& keep_alive, unsigned version) {
  bool bodiless = bodiless_status(r.status);
  if (!r.stream) {
    std::string_view body = bodiless ? std::string_view() : std::string_view(r.body);
    std::string head =
        head_of(r, bodiless ? Framing::none : Framing::length, body.size(), keep_alive, version);
    Parts parts = parts_of(head, body);
    std::optional<bool> ok = write_at_once(socket, parts);
    if (!ok) ok = co_await write_rest(socket, deadline, parts);
    co_return *ok;
  }
  // An HTTP/1.0 client cannot take chunks: its body ends when the connection closes.
  bool chunked = version >= 11 && !bodiless;
  if (!chunked && !bodiless) keep_alive = false;
  std::string head = head_of(r, chunked ? Framing::chunked : Framing::none, 0, keep_alive, version);
  if (!co_await write_all(socket, deadline, head)) co_return false;
  co_return co_await relay(socket, deadline, *r.stream, chunked, bodiless);
}

// --- one connection ----------------------------------------------------------------------

// Runs the handler; nullopt when the client left meanwhile (the handler was cancelled).
asio::awaitable<std::optional<Response>> run_handler(const Handler& handler, Request request,
                                                     const Liveness& live) {
  try {
    Response response = co_await handler(std::move(request));
    if (live.gone) co_return std::nullopt;
    co_return response;
  } catch (const std::exception& e) {
    if (live.gone) co_return std::nullopt;
    log::error(log_target, "request handler failed", {{"error", e.what()}});
  }
  co_return Response::text(500, "text/plain; charset=utf-8", "internal error");
}

// Answers a client whose head did not arrive in time with 408, if the socket takes it at once
// (nothing waits on a client that is not reading either), and closes.
void time_out(tcp::socket& socket) {
  static constexpr std::string_view answer =
      "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  error_code ignored;
  socket.write_some(asio::buffer(answer), ignored);
  graceful_close(socket);
}

// Serves one request after another on a connection until it closes or must close.
asio::awaitable<void> serve_requests(const std::shared_ptr<tcp::socket>& connection,
                                     const HandlerTable& handlers,
                                     const std::shared_ptr<Liveness>& live, Deadline& deadline) {
  tcp::socket& socket = *connection;
  boost::beast::flat_buffer buffer;  // read_buffer.hpp: given back while a handler or stream runs
  deadline.begin(Wait::head);        // the first head: from the connection's start
  for (;;) {
    Request request;
    wire::HeadReader head;
    const wire::Parse read = co_await read_head(socket, buffer, head, request, deadline);
    if (read != wire::Parse::done) {
      if (read != wire::Parse::need_more) {
        co_await refuse(socket, deadline, head_refusal(read), {}, 11);
      } else if (deadline.expired && buffer.size() > 0) {
        time_out(socket);
      }
      co_return;  // otherwise the client closed, the connection broke or sat idle too long
    }
    buffer.consume(head.size());
    deadline.begin(Wait::none);
    const unsigned version = head.version();
    if (ambiguous_head(head)) {
      co_await refuse(socket, deadline, 400, {}, version);
      co_return;
    }
    bool keep_alive = keeps_alive(head);
    if (live->drain) {
      live->drain->request_started(*live->entry);
      if (live->drain->draining()) keep_alive = false;  // the last answer on this connection
    }
    std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    HandlerTable::Lookup found = handlers.find(request.method, path);
    const bool body_pending = has_body(head);

    if (found.handler == nullptr) {
      Response r;
      r.status = found.path_known ? 405 : 404;
      if (found.path_known) r.headers.emplace_back("allow", found.allow);
      // A body we will not read makes the connection unusable: answer, then close.
      if (body_pending) keep_alive = false;
      std::string head_bytes = head_of(r, Framing::length, 0, keep_alive, version);
      if (!co_await write_all(socket, deadline, head_bytes)) co_return;
      if (!keep_alive) {
        if (body_pending) {
          co_await lingering_close(socket);
        } else {
          graceful_close(socket);
        }
        co_return;
      }
      if (live->drain) live->drain->request_ended(*live->entry);
      deadline.begin(buffer.size() > 0 ? Wait::head : Wait::idle);
      continue;
    }

    // Only POST routes (and a prefix route) take a body. A GET route is answered without reading one (so its size
    // does not matter), and the connection then closes, since the unread body is still there.
    const bool body_ignored = body_pending && !found.reads_body;
    if (body_ignored) keep_alive = false;

    if (body_pending && !body_ignored) {
      if (body_too_large(head)) {
        co_await refuse(socket, deadline, 413, too_large_body, version);
        co_return;
      }
      if (expects_continue(head) && version >= 11) {
        if (!co_await write_all(socket, deadline, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      wire::BodyReader reader = request_body(head);
      if (const auto& length = head.framing().content_length) {
        request.body.reserve(static_cast<std::size_t>(*length));
      }
      const wire::Parse body =
          co_await read_body(socket, buffer, reader, request.body, deadline);
      if (body != wire::Parse::done) {
        if (body != wire::Parse::need_more) {
          const unsigned status = body_refusal(body);
          co_await refuse(socket, deadline, status, status == 413 ? too_large_body : "", version);
        }
        co_return;
      }
      if (reader.trailers_close()) keep_alive = false;
    }
    release_if_empty(buffer);

    // The handler and a streamed body run under the watch; a whole answer is written after it.
    watch_client(connection, live);
    std::optional<Response> response =
        co_await run_handler(*found.handler, std::move(request), *live);
    if (!response) co_return;  // the client left while the handler waited
    if (!response->stream) stop_watching(socket, *live);
    if (live->drain && live->drain->draining()) keep_alive = false;
    bool written = co_await write_response(socket, deadline, *response, keep_alive, version);
    stop_watching(socket, *live);
    if (!written) co_return;
    if (live->drain) {
      live->drain->request_ended(*live->entry);
      if (live->drain->draining() && keep_alive) {
        graceful_close(socket);  // a stream that began before the drain said keep-alive
        co_return;
      }
    }
    if (!keep_alive) {
      if (body_ignored) {
        co_await lingering_close(socket);
      } else {
        graceful_close(socket);
      }
      co_return;
    }
    deadline.begin(buffer.size() > 0 ? Wait::head : Wait::idle);
  }
}

// Client connections open at once (ServerCounters::open) are counted by the accept loop and by
// the sessions as they end.
asio::awaitable<void> session(std::shared_ptr<tcp::socket> connection,
                              std::shared_ptr<const HandlerTable> handlers,
                              std::shared_ptr<Liveness> live, std::shared_ptr<Watchdog> watchdog,
                              std::shared_ptr<ServerCounters> counters) {
  struct Leaving {
    std::atomic<std::size_t>& open;
    ~Leaving() { open.fetch_sub(1, std::memory_order_relaxed); }
  } leaving{counters->open};
  std::exception_ptr failure;
  {
    Deadline deadline(std::move(watchdog), *connection);
    try {
      co_await serve_requests(connection, *handlers, live, deadline);
    } catch (const boost::system::system_error&) {
      // A client that left cancels what its connection was doing; anything else is a fault.
      if (!live->gone) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  error_code ignored;
  connection->close(ignored);  // also ends a watch still pending
  if (live->drain) live->drain->leave(*live->entry);
  if (failure) std::rethrow_exception(failure);
}

void log_escape(std::exception_ptr e) {
  log::escaped(log::Level::error, log_target, "connection task failed", std::move(e));
}

// Errors after which accepting can go on: the process or system is short of something for now,
// or one pending connection went away before it was accepted.
bool transient_accept_error(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Connections the server accepted only to close them at once (at the connection cap, or short of
// descriptors), reported in one WARN line at most every limits::refusal_log_interval with the
// count since the last line. Only the accept loop uses it; the clock is read only for refusals
// and, while some are unreported, for accepted connections.
class Refusals {
 public:
  explicit Refusals(std::atomic<std::uint64_t>& total) : total_(total) {}

  void count(std::string_view reason) {
    total_.fetch_add(1, std::memory_order_relaxed);
    ++unreported_;
    reason_ = reason;
    report_if_due();
  }
  void report_if_due() {
    if (unreported_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (reported_once_ && now - last_ < limits::refusal_log_interval) return;
    log::warn(log_target, "connection refused",
              {{"reason", reason_}, {"count", static_cast<unsigned long long>(unreported_)}});
    unreported_ = 0;
    last_ = now;
    reported_once_ = true;
  }

 private:
  std::atomic<std::uint64_t>& total_;
  std::uint64_t unreported_ = 0;
  std::string reason_;
  std::chrono::steady_clock::time_point last_;
  bool reported_once_ = false;
};

// A descriptor held in reserve, so that a process out of descriptors can still accept a pending
// connection to close it (instead of leaving it queued, and the accept loop failing on it).
class SpareDescriptor {
 public:
  SpareDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Frees the spare, accepts and closes one pending connection, and takes the spare back. True
  // when a connection was closed that way.
  bool refuse_one(tcp::acceptor& listener) {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    ::close(fd_);
    const int client = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) ::close(client);
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return client >= 0;
  }

 private:
  int fd_;
};

asio::awaitable<void> accept_loop(tcp::acceptor& listener, runtime::Workers& workers,
                                  std::shared_ptr<const HandlerTable> handlers,
                                  std::vector<std::shared_ptr<Watchdog>> watchdogs,
                                  std::size_t max_connections, std::shared_ptr<Drain> drain,
                                  std::shared_ptr<ServerCounters> counters, error_code& failure) {
  std::size_t next = 0;
  std::atomic<std::size_t>& open = counters->open;
  Refusals refusals(counters->refused);
  SpareDescriptor spare;
  for (;;) {
    asio::io_context& io = workers.at(next);
    const std::shared_ptr<Watchdog>& watchdog = watchdogs[next];
    next = (next + 1) % workers.size();
    auto [ec, socket] =
        co_await listener.async_accept(asio::any_io_executor(io.get_executor()), use_tuple);
    if (ec && drain && drain->draining()) {  // the listener was closed: accept no more
      drain->accepting_ended();
      co_return;
    }
    if (ec) {
      if (ec.category() == asio::error::get_system_category() && transient_accept_error(ec)) {
        // Out of descriptors: the pending connection is accepted with the spare and closed, as
        // at the connection cap. Otherwise (or when that fails) the loop pauses a little, so it
        // never spins on an error that lasts.
        const bool out_of_descriptors = ec.value() == EMFILE || ec.value() == ENFILE;
        if (out_of_descriptors) refusals.count(ec.message());
        if (!out_of_descriptors || !spare.refuse_one(listener)) {
          asio::steady_timer pause(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(50));
          co_await pause.async_wait(use_tuple);
        }
        continue;
      }
      failure = ec;
      workers.stop();
      co_return;
    }
    error_code ignored;
    if (open.load(std::memory_order_relaxed) >= max_connections) {
      socket.close(ignored);
      refusals.count("connection limit");
      continue;
    }
    refusals.report_if_due();
    open.fetch_add(1, std::memory_order_relaxed);
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // see write_at_once
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    auto live = std::make_shared<Liveness>();
    if (drain) {
      live->drain = drain;
      live->entry = drain->enter(io.get_executor(), connection);
      // Cut at the drain's deadline: the handler is cancelled as if the client had left.
      live->entry->cut = [weak = std::weak_ptr<Liveness>(live)] {
        if (auto cut = weak.lock()) {
          cut->gone = true;
          cut->cancel.emit(asio::cancellation_type::terminal);
        }
      };
    }
    auto slot = live->cancel.slot();
    asio::co_spawn(io, session(std::move(connection), handlers, live, watchdog, counters),
                   asio::bind_cancellation_slot(
                       slot, [live](std::exception_ptr e) { log_escape(std::move(e)); }));
  }
}

}  // namespace

void HandlerTable::add(Method method, std::string path, Handler handler) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.path == path; });
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::move(path), {}, {}, {}});
    it = std::prev(entries_.end());
  }
  (method == Method::get ? it->get : it->post) = std::move(handler);
  it->allow = it->get && it->post ? "GET,POST" : (it->get ? "GET" : "POST");
}

HandlerTable::Lookup HandlerTable::find(std::string_view method, std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path != path) continue;
    const Handler* h = nullptr;
    if (method == "GET" && e.get) h = &e.get;
    if (method == "POST" && e.post) h = &e.post;
    return Lookup{h, true, e.allow, method == "POST"};
  }
  if (prefix_handler_ && path.starts_with(prefix_)) return Lookup{&prefix_handler_, true, {}, true};
  return {};
}

void HandlerTable::add_prefix(std::string prefix, Handler handler) {
  prefix_ = std::move(prefix);
  prefix_handler_ = std::move(handler);
}

boost::system::error_code serve(asio::ip::tcp::acceptor& listener, runtime::Workers& workers,
                                std::shared_ptr<const HandlerTable> handlers,
                                const ServerSettings& settings, std::shared_ptr<Drain> drain) {
  error_code failure;
  std::vector<std::shared_ptr<Watchdog>> watchdogs;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    watchdogs.push_back(std::make_shared<Watchdog>(settings));
    asio::co_spawn(workers.at(i), Watchdog::run(watchdogs.back()), log_escape);
  }
  if (drain) {
    drain->on_begin([&listener] {
      asio::post(listener.get_executor(), [&listener] {
        error_code ignored;
        listener.close(ignored);
      });
    });
  }
  asio::co_spawn(listener.get_executor(),
                 accept_loop(listener, workers, std::move(handlers), std::move(watchdogs),
                             settings.max_connections, std::move(drain),
                             settings.counters ? settings.counters
                                               : std::make_shared<ServerCounters>(),
                             failure),
                 log_escape);
  workers.run();
  return failure;
}

}  // namespace tarvo::http
