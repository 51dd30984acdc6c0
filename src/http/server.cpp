// The one translation unit that parses HTTP with Beast. Responses are framed by hand: a head in
// one buffer, then the body (whole, or chunk by chunk), each written with one gather write.
#include "http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include "common/limits.hpp"
#include "common/log.hpp"
#include "http/buffered_parse.hpp"
#include "http/drain.hpp"
#include "http/socket_write.hpp"

namespace tarvo::http {
namespace {

namespace http = boost::beast::http;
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

std::string head_of(const Response& r, Framing framing, std::size_t length, bool keep_alive,
                    unsigned version) {
  std::string out;
  out.reserve(160);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  auto reason = http::obsolete_reason(http::int_to_status(r.status));
  if (reason != "<unknown-status>") out += reason;
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (framing == Framing::length) {
    out += "content-length: ";
    out += std::to_string(length);
    out += "\r\n";
  } else if (framing == Framing::chunked) {
    out += "transfer-encoding: chunked\r\n";
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version < 11) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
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

// Peeks at the client's side of the connection without consuming anything: end of stream or an
// error means it left. Bytes mean a pipelined request: the client is there, the watch ends.
void watch_client(const std::shared_ptr<tcp::socket>& socket,
                  const std::shared_ptr<Liveness>& live) {
  live->watching = true;
  const std::uint64_t watch = ++live->watch;
  socket->async_receive(asio::buffer(&live->probe, 1), tcp::socket::message_peek,
                        [socket, live, watch](const error_code& ec, std::size_t) {
                          if (watch != live->watch) return;
                          live->watching = false;
                          if (ec == asio::error::operation_aborted || !ec) return;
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

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view a, std::string_view b = {},
                                std::string_view c = {}) {
  const std::array<asio::const_buffer, 3> parts{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  const error_code ec = co_await write_parts(socket, parts);
  co_return !ec;
}

// Answers a request the server refuses by itself and closes the connection.
asio::awaitable<void> refuse(tcp::socket& socket, unsigned status, std::string_view body,
                             unsigned version) {
  Response r;
  r.status = status;
  if (!body.empty()) r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  std::string head = head_of(r, Framing::length, body.size(), false, version);
  if (co_await write_all(socket, head, body)) co_await lingering_close(socket);
}

// Relays a streamed body. Returns true when the body ended cleanly and was fully written.
asio::awaitable<bool> relay(tcp::socket& socket, BodyStream& stream, bool chunked, bool discard) {
  for (;;) {
    StreamPiece piece = co_await stream.next();
    switch (piece.kind) {
      case StreamPiece::Kind::data: {
        if (discard || piece.bytes.empty()) break;
        bool ok = false;
        if (chunked) {
          char size_line[24];
          int len = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.bytes.size());
          ok = co_await write_all(socket, std::string_view(size_line, static_cast<size_t>(len)),
                                  piece.bytes, "\r\n");
        } else {
          ok = co_await write_all(socket, piece.bytes);
        }
        if (!ok) co_return false;
        break;
      }
      case StreamPiece::Kind::end:
        if (chunked && !discard) co_return co_await write_all(socket, "0\r\n\r\n");
        co_return true;
      case StreamPiece::Kind::failed:
        co_return false;  // closing now leaves the client an incomplete body
    }
  }
}

// Writes a response; false when the connection must not be used again.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& r, bool& keep_alive,
                                     unsigned version) {
  bool bodiless = bodiless_status(r.status);
  if (!r.stream) {
    std::string_view body = bodiless ? std::string_view() : std::string_view(r.body);
    std::string head =
        head_of(r, bodiless ? Framing::none : Framing::length, body.size(), keep_alive, version);
    co_return co_await write_all(socket, head, body);
  }
  // An HTTP/1.0 client cannot take chunks: its body ends when the connection closes.
  bool chunked = version >= 11 && !bodiless;
  if (!chunked && !bodiless) keep_alive = false;
  std::string head = head_of(r, chunked ? Framing::chunked : Framing::none, 0, keep_alive, version);
  if (!co_await write_all(socket, head)) co_return false;
  co_return co_await relay(socket, *r.stream, chunked, bodiless);
}

// --- one connection ----------------------------------------------------------------------

bool is_parse_error(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

bool expects_continue(const http::request_parser<http::string_body>::value_type& msg) {
  auto it = msg.find(http::field::expect);
  if (it == msg.end()) return false;
  std::string_view v = it->value();
  return boost::beast::iequals(v, "100-continue");
}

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

// Serves one request after another on a connection until it closes or must close.
asio::awaitable<void> serve_requests(const std::shared_ptr<tcp::socket>& connection,
                                     const HandlerTable& handlers,
                                     const std::shared_ptr<Liveness>& live) {
  tcp::socket& socket = *connection;
  boost::beast::flat_buffer buffer;
  buffer.reserve(limits::server_read_buffer);  // each read asks for what fits
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::max_request_head));
    parser.body_limit(boost::none);  // checked once the route is known
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse(socket, 431, {}, 11);
      } else if (is_parse_error(ec)) {
        co_await refuse(socket, 400, {}, 11);
      }
      co_return;  // otherwise the client closed or the connection broke
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    if (live->drain) {
      live->drain->request_started(*live->entry);
      if (live->drain->draining()) keep_alive = false;  // the last answer on this connection
    }
    std::string_view target = msg.target();
    std::string_view path = target.substr(0, target.find('?'));
    HandlerTable::Lookup found = handlers.find(msg.method_string(), path);
    const bool body_pending = !parser.is_done();

    if (found.handler == nullptr) {
      Response r;
      r.status = found.path_known ? 405 : 404;
      if (found.path_known) r.headers.emplace_back("allow", found.allow);
      // A body we will not read makes the connection unusable: answer, then close.
      if (body_pending) keep_alive = false;
      std::string head = head_of(r, Framing::length, 0, keep_alive, version);
      if (!co_await write_all(socket, head)) co_return;
      if (!keep_alive) {
        if (body_pending) {
          co_await lingering_close(socket);
        } else {
          graceful_close(socket);
        }
        co_return;
      }
      if (live->drain) live->drain->request_ended(*live->entry);
      continue;
    }

    // Only POST routes take a body. A GET route is answered without reading one (so its size
    // does not matter), and the connection then closes, since the unread body is still there.
    const bool body_ignored = body_pending && msg.method_string() != "POST";
    if (body_ignored) keep_alive = false;

    if (body_pending && !body_ignored) {
      auto length = parser.content_length();
      if (length && *length > limits::max_request_body) {
        co_await refuse(socket, 413, too_large_body, version);
        co_return;
      }
      if (expects_continue(msg) && version >= 11) {
        if (!co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      parser.body_limit(limits::max_request_body);
      error_code body_ec = parse_buffered(parser, buffer);
      if (!body_ec && !parser.is_done()) {
        auto [read_ec, read_n] = co_await http::async_read(socket, buffer, parser, use_tuple);
        body_ec = read_ec;
      }
      if (body_ec == http::error::body_limit) {
        co_await refuse(socket, 413, too_large_body, version);
        co_return;
      }
      if (body_ec) {
        if (is_parse_error(body_ec)) co_await refuse(socket, 400, {}, version);
        co_return;
      }
    }

    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(target);
    request.headers = folded_headers(msg);
    request.body = std::move(msg.body());

    // The handler and a streamed body run under the watch; a whole answer is written after it.
    watch_client(connection, live);
    std::optional<Response> response =
        co_await run_handler(*found.handler, std::move(request), *live);
    if (!response) co_return;  // the client left while the handler waited
    if (!response->stream) stop_watching(socket, *live);
    if (live->drain && live->drain->draining()) keep_alive = false;
    bool written = co_await write_response(socket, *response, keep_alive, version);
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
  }
}

asio::awaitable<void> session(std::shared_ptr<tcp::socket> connection,
                              std::shared_ptr<const HandlerTable> handlers,
                              std::shared_ptr<Liveness> live) {
  std::exception_ptr failure;
  try {
    co_await serve_requests(connection, *handlers, live);
  } catch (const boost::system::system_error&) {
    // A client that left cancels what its connection was doing; anything else is a fault.
    if (!live->gone) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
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

asio::awaitable<void> accept_loop(tcp::acceptor& listener, runtime::Workers& workers,
                                  std::shared_ptr<const HandlerTable> handlers,
                                  std::shared_ptr<Drain> drain, error_code& failure) {
  std::size_t next = 0;
  for (;;) {
    asio::io_context& io = workers.at(next);
    next = (next + 1) % workers.size();
    auto [ec, socket] =
        co_await listener.async_accept(asio::any_io_executor(io.get_executor()), use_tuple);
    if (ec && drain && drain->draining()) {  // the listener was closed: accept no more
      drain->accepting_ended();
      co_return;
    }
    if (ec) {
      if (ec.category() == asio::error::get_system_category() && transient_accept_error(ec)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      failure = ec;
      workers.stop();
      co_return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // see write_parts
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
    asio::co_spawn(io, session(std::move(connection), handlers, live),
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
    return Lookup{h, true, e.allow};
  }
  return {};
}

boost::system::error_code serve(asio::ip::tcp::acceptor& listener, runtime::Workers& workers,
                                std::shared_ptr<const HandlerTable> handlers,
                                std::shared_ptr<Drain> drain) {
  error_code failure;
  if (drain) {
    drain->on_begin([&listener] {
      asio::post(listener.get_executor(), [&listener] {
        error_code ignored;
        listener.close(ignored);
      });
    });
  }
  asio::co_spawn(listener.get_executor(),
                 accept_loop(listener, workers, std::move(handlers), std::move(drain), failure),
                 log_escape);
  workers.run();
  return failure;
}

}  // namespace tarvo::http
