// Plain HTTP/1.1 over pooled TCP connections, answers parsed by hand (http/wire_parse.hpp). A request is one gather write
// of its head and body; the answer is parsed out of a per-connection buffer, and body bytes are
// copied once, from that buffer into the piece handed to the reader.
#include "http/client/plain_http.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/limits.hpp"
#include "http/client/deadlines.hpp"
#include "http/client/response_body.hpp"
#include "http/read_buffer.hpp"
#include "http/socket_write.hpp"

namespace tarvo::http::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

struct PlainConnection {
  explicit PlainConnection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  beast::flat_buffer buffer;  // received, not yet parsed (read_buffer.hpp; none while pooled)
  Clock::time_point idle_since;
};

}  // namespace

// An exchange's place in its event loop's idle watch (PlainPool::watch): the exchange bumps
// `progress` as each wait on its server starts and ends, so no clock is read per read.
struct IdleEntry {
  PlainExchange* owner = nullptr;
  IdleEntry* prev = nullptr;
  IdleEntry* next = nullptr;
  bool linked = false;
  bool waiting = false;  // a write to or read from the server is pending
  std::uint64_t progress = 0;
  std::uint64_t seen = 0;  // progress at the last tick
  Clock::duration limit{};
  Clock::duration quiet{};  // the length of the ticks in a row that found it quiet
};

namespace {

// One event loop's idle connections, by origin. Each origin's list is a stack: the most recently
// used connection is taken first, and the oldest sit at the bottom, where the sweep closes them.
class PlainPool final : public asio::execution_context::service {
 public:
  using key_type = PlainPool;
  static inline asio::execution_context::id id;

  explicit PlainPool(asio::io_context& io) : service(io), io_(io), sweep_(io), tick_(io) {}

  std::unique_ptr<PlainConnection> take(const std::string& origin) {
    auto it = idle_.find(origin);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto& stack = it->second;
    std::unique_ptr<PlainConnection> c = std::move(stack.back());
    stack.pop_back();
    --idle_count_;
    if (Clock::now() - c->idle_since < limits::client_idle_time) return c;
    // The most recent is too old, so all of them are.
    idle_count_ -= stack.size();
    idle_.erase(it);
    return nullptr;
  }

  void give_back(const std::string& origin, std::unique_ptr<PlainConnection> c) {
    if (idle_count_ >= limits::client_idle_connections) return;  // closed
    release_if_empty(c->buffer);
    c->idle_since = Clock::now();
    idle_[origin].push_back(std::move(c));
    ++idle_count_;
    if (!sweeping_) arm_sweep(limits::client_idle_time);
  }

  // Idle watch: one timer per event loop ticks for every exchange waiting on its server, at a
  // quarter of the shortest idle limit among them. A tick that finds an exchange's wait
  // pending and no progress since the last tick adds the tick's length to its quiet time; one
  // that finds progress starts it again; quiet time of the limit or more ends the exchange. So
  // an exchange ends between its limit and one tick more after the server last sent, never
  // earlier. The tick's wait is not counted as work of the loop, like the sweep's.
  void watch(IdleEntry& e, Clock::duration limit) {
    e.limit = limit;
    e.quiet = {};
    e.seen = e.progress;
    e.next = watched_;
    e.prev = nullptr;
    if (watched_ != nullptr) watched_->prev = &e;
    watched_ = &e;
    e.linked = true;
    const Clock::duration period = std::max<Clock::duration>(limit / idle_ticks, 1ms);
    if (!ticking_ || period < period_) {
      period_ = period;
      arm_tick();
    }
  }

  void unwatch(IdleEntry& e) {
    if (!e.linked) return;
    (e.prev != nullptr ? e.prev->next : watched_) = e.next;
    if (e.next != nullptr) e.next->prev = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
  }

  void shutdown() override {
    sweep_.cancel();
    tick_.cancel();
    while (watched_ != nullptr) unwatch(*watched_);
    idle_.clear();
    idle_count_ = 0;
  }

 private:
  // The sweep's wait is not counted as work of the event loop: idle connections alone never
  // keep a loop running (a loop run to completion returns once its tasks are done). The count
  // is given back as the handler starts, since the loop takes one off when a handler ends.
  void arm_sweep(Clock::duration after) {
    sweeping_ = true;
    sweep_.expires_after(after);
    sweep_.async_wait([this](const error_code& ec) {
      io_.get_executor().on_work_started();
      sweeping_ = false;
      if (!ec) sweep();
    });
    io_.get_executor().on_work_finished();
  }

  // Closes every connection idle for longer than the limit; wakes again for the next one due.
  void sweep() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> oldest;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& stack = it->second;
      std::size_t expired = 0;
      while (expired < stack.size() && now - stack[expired]->idle_since >= limits::client_idle_time)
        ++expired;
      stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(expired));
      idle_count_ -= expired;
      if (stack.empty()) {
        it = idle_.erase(it);
        continue;
      }
      if (!oldest || stack.front()->idle_since < *oldest) oldest = stack.front()->idle_since;
      ++it;
    }
    if (oldest) arm_sweep(*oldest + limits::client_idle_time - now);
  }

  void arm_tick() {
    ticking_ = true;
    const std::uint64_t generation = ++tick_generation_;
    tick_.expires_after(period_);
    tick_.async_wait([this, generation](const error_code& ec) {
      io_.get_executor().on_work_started();
      if (generation != tick_generation_) return;  // re-armed since
      ticking_ = false;
      if (!ec) tick();
    });
    io_.get_executor().on_work_finished();
  }

  void tick();  // after PlainExchange

  asio::io_context& io_;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  asio::steady_timer tick_;
  bool ticking_ = false;
  std::uint64_t tick_generation_ = 0;
  Clock::duration period_{};
  IdleEntry* watched_ = nullptr;
  std::size_t idle_count_ = 0;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PlainConnection>>> idle_;
};

std::string request_head(const PlainTarget& target, const OutboundRequest& request) {
  bool own_host = false;
  bool own_accept = false;
  std::size_t size = 64 + target.target.size() + target.host_header.size();
  for (const auto& [name, value] : request.headers) {
    own_host = own_host || ascii_iequals(name, "host");
    own_accept = own_accept || ascii_iequals(name, "accept");
    size += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(size);
  head += request.method;
  head += ' ';
  head += target.target;
  head += " HTTP/1.1\r\n";
  if (!own_host) {
    head += "Host: ";
    head += target.host_header;
    head += "\r\n";
  }
  if (!own_accept) head += "Accept: */*\r\n";
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  if (sends_body(request)) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

class PlainExchange : public std::enable_shared_from_this<PlainExchange> {
 public:
  PlainExchange(asio::io_context& loop, std::string target_origin, const OutboundRequest& request)
      : io(loop),
        pool(asio::use_service<PlainPool>(loop)),
        origin(std::move(target_origin)),
        limit(request.time_limit),
        connect_limit(deadlines().connect),
        idle_limit(deadlines().idle) {}

  asio::io_context& io;
  PlainPool& pool;
  const std::string origin;
  const std::optional<std::chrono::milliseconds> limit;
  const std::optional<std::chrono::milliseconds> connect_limit;
  const std::optional<std::chrono::milliseconds> idle_limit;

  std::unique_ptr<PlainConnection> conn;
  std::optional<tcp::resolver> resolver;  // while resolving
  wire::HeadReader head;
  wire::BodyReader body;
  bool keep_alive = false;
  std::optional<asio::steady_timer> timer;  // with a time limit
  bool expired = false;

  // Connecting: a timer of its own, only while a connection is being opened.
  std::optional<asio::steady_timer> connect_timer;
  bool connecting = false;
  bool connect_expired = false;

  // Idle: watched by the loop's one idle timer for the whole exchange (PlainPool::watch).
  IdleEntry idle;
  bool idle_expired = false;

  ~PlainExchange() { pool.unwatch(idle); }

  [[nodiscard]] bool stopped() const { return expired || connect_expired || idle_expired; }

  unsigned status = 0;
  Headers headers;
  bool done = false;
  std::optional<ClientError> failure;

  // Stops the exchange when the deadline passes: what is pending fails, and so does what follows.
  void start_timer(Clock::time_point deadline) {
    timer.emplace(io, deadline);
    timer->async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->expired = true;
      self->cancel_io();
    });
  }

  void cancel_io() {
    error_code ignored;
    if (conn) conn->socket.cancel(ignored);
    if (resolver) resolver->cancel();
  }

  void start_idle_watch() {
    if (!idle_limit || idle_limit->count() <= 0) return;
    idle.owner = this;
    pool.watch(idle, *idle_limit);
  }

  // Called by the idle watch when the server has sent nothing for the limit.
  void idle_expire() {
    pool.unwatch(idle);
    idle_expired = true;
    cancel_io();
  }

  // Marks a wait on the server as begun or ended.
  void begin_wait() {
    idle.waiting = true;
    ++idle.progress;
  }
  void end_wait() {
    idle.waiting = false;
    ++idle.progress;
  }

  void start_connect_timer() {
    connecting = true;
    if (!connect_limit) return;
    if (!connect_timer) connect_timer.emplace(io);
    connect_timer->expires_after(*connect_limit);
    connect_timer->async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || !self->connecting) return;
      self->connect_expired = true;
      self->cancel_io();
    });
  }

  void stop_connect_timer() {
    connecting = false;
    if (connect_timer) connect_timer->cancel();
  }

  void stop_timers() {
    if (timer) timer->cancel();
    pool.unwatch(idle);
    if (connect_timer) connect_timer->cancel();
  }

  ClientError error(std::string what, const error_code& ec) const {
    if (expired) return ClientError::timed_out_after(limit.value_or(std::chrono::milliseconds{0}));
    if (connect_expired) return connect_timed_out(connect_limit.value_or(0ms));
    if (idle_expired) return idle_timed_out(idle_limit.value_or(0ms));
    return {ClientError::Kind::failed, std::move(what) + ": " + ec.message()};
  }

  // The answer ended: its connection goes back to the pool when it can carry another request.
  void finish() {
    done = true;
    idle.waiting = false;
    stop_timers();
    if (conn && reusable_after(body, keep_alive, conn->buffer) && !stopped()) {
      pool.give_back(origin, std::move(conn));
    }
    conn.reset();
  }

  void fail(ClientError e) {
    failure = std::move(e);
    idle.waiting = false;
    stop_timers();
    conn.reset();  // closed: whatever it still carries is of no use
  }
};

namespace {

asio::awaitable<error_code> connect(PlainExchange& x, const PlainTarget& target,
                                    std::string& what) {
  x.conn = std::make_unique<PlainConnection>(x.io);
  x.start_connect_timer();
  error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (!ec) {
    auto [connected] =
        co_await x.conn->socket.async_connect(tcp::endpoint(address, target.port), with_error);
    ec = connected;
  } else {
    x.resolver.emplace(x.io);
    auto [resolved, endpoints] =
        co_await x.resolver->async_resolve(target.host, std::to_string(target.port), with_error);
    x.resolver.reset();
    if (resolved) {
      x.stop_connect_timer();
      what = "Could not resolve host: " + target.host;
      co_return resolved;
    }
    auto [connected, endpoint] =
        co_await asio::async_connect(x.conn->socket, endpoints, with_error);
    ec = connected;
  }
  x.stop_connect_timer();
  if (ec) {
    what = "Failed to connect to " + target.host + " port " + std::to_string(target.port);
    co_return ec;
  }
  x.conn->socket.set_option(tcp::no_delay(true), ec);
  x.conn->socket.non_blocking(true, ec);  // see write_now
  co_return error_code{};
}

// Reads into the connection's buffer what the socket has, or waits for some.
asio::awaitable<error_code> read_some(PlainConnection& c) {
  auto space = read_space(c.buffer, limits::plain_read_piece);
  auto [ec, n] = co_await c.socket.async_read_some(space, with_error);
  read_done(c.buffer, space.size(), n, limits::plain_read_piece);
  co_return ec;
}

// The error of a head that failed to parse.
error_code head_error(wire::Parse failed) {
  return failed == wire::Parse::too_long ? http::error::header_limit : http::error::bad_value;
}

// Reads until `head` is whole, the status into `status` and the fields into `headers`. Errors:
// end_of_stream when the server closed before sending a byte of it, partial_message when it
// closed in the middle, a parse error, or the socket's.
asio::awaitable<error_code> read_head(PlainConnection& c, wire::HeadReader& head,
                                      unsigned& status, Headers& headers) {
  for (;;) {
    if (c.buffer.size() > 0) {
      const wire::Parse r =
          head.response(buffered(c.buffer), limits::client_response_head, status, headers);
      if (r == wire::Parse::done) co_return error_code{};
      if (r != wire::Parse::need_more) co_return head_error(r);
    }
    const error_code ec = co_await read_some(c);
    if (ec == asio::error::eof) {
      co_return c.buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

void PlainPool::tick() {
  for (IdleEntry* e = watched_; e != nullptr;) {
    IdleEntry* next = e->next;  // an expired entry leaves the list
    if (!e->waiting || e->progress != e->seen) {
      e->seen = e->progress;
      e->quiet = {};
    } else if ((e->quiet += period_) >= e->limit) {
      e->owner->idle_expire();
    }
    e = next;
  }
  if (watched_ != nullptr) arm_tick();
}

// Writes the request and reads the final head (past any 1xx). `silent` tells whether nothing
// at all came back.
asio::awaitable<error_code> exchange_head(PlainExchange& x, const std::string& head,
                                          const std::string& body, std::string& what,
                                          bool& silent) {
  PlainConnection& c = *x.conn;
  silent = true;
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  error_code written;
  if (!write_now(c.socket, out, written)) {
    auto [error, n] = co_await asio::async_write(c.socket, out, with_error);
    written = error;
  }
  ++x.idle.progress;
  if (written) {
    what = "Failed sending the request to " + x.origin;
    co_return written;
  }
  for (;;) {
    x.head = wire::HeadReader();
    x.headers.clear();
    const error_code read = co_await read_head(c, x.head, x.status, x.headers);
    ++x.idle.progress;
    if (read) {
      silent = silent && c.buffer.size() == 0;
      what = read == http::error::end_of_stream && silent
                 ? "Empty reply from " + x.origin
                 : "Failed reading the response head from " + x.origin;
      co_return read;
    }
    c.buffer.consume(x.head.size());
    silent = false;
    if (!interim_head(x.status)) co_return error_code{};
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<PlainExchange>, ClientError>> plain_start(
    asio::io_context& io, const PlainTarget& target, const OutboundRequest& request,
    Deadline deadline) {
  auto x = std::make_shared<PlainExchange>(io, target.origin, request);
  if (deadline) {
    if (Clock::now() >= *deadline) {
      x->expired = true;
      co_return Err(x->error("", {}));
    }
    x->start_timer(*deadline);
  }
  x->start_idle_watch();
  x->begin_wait();  // connecting, sending and waiting for the head all wait on the server
  const std::string head = request_head(target, request);
  static const std::string no_body;
  const std::string& body = sends_body(request) ? request.body : no_body;
  for (int attempt = 0;; ++attempt) {
    std::string what;
    x->conn = x->pool.take(target.origin);
    const bool reused = x->conn != nullptr;
    if (!reused) {
      const error_code ec = co_await connect(*x, target, what);
      if (ec || x->stopped()) {
        x->fail(x->error(std::move(what), ec));
        co_return Err(*x->failure);
      }
    }
    bool silent = true;
    const error_code ec = co_await exchange_head(*x, head, body, what, silent);
    if (!ec && !x->stopped()) break;
    // A pooled connection the server had already closed: try once more on a fresh one.
    if (reused && silent && attempt == 0 && !x->stopped()) continue;
    x->fail(x->error(std::move(what), ec));
    co_return Err(*x->failure);
  }
  x->body = answer_body(x->head, x->status);
  x->keep_alive = answer_keeps_alive(x->head, x->body);
  x->end_wait();
  if (x->body.done()) x->finish();
  co_return x;
}

unsigned plain_status(const PlainExchange& exchange) {
  return exchange.status;
}

Headers plain_take_headers(PlainExchange& exchange) {
  return std::move(exchange.headers);
}

asio::awaitable<Result<std::string, ClientError>> plain_next(
    std::shared_ptr<PlainExchange> exchange) {
  PlainExchange& x = *exchange;
  for (bool read_first = x.conn && x.conn->buffer.size() == 0;; read_first = true) {
    if (x.failure) co_return Err(*x.failure);
    if (x.done) co_return std::string();
    if (x.stopped() || !x.conn) {
      x.fail(x.error("Failed reading the response body from " + x.origin,
                     asio::error::operation_aborted));
      continue;
    }
    PlainConnection& c = *x.conn;
    error_code ec;
    if (read_first) {  // nothing buffered, or nothing that gave the body a byte
      x.begin_wait();
      ec = co_await read_some(c);
      x.end_wait();
      // The end of a body that runs to the close, or a body cut short.
      if (ec == asio::error::eof) ec = x.body.end_at_close() ? error_code{} : http::error::partial_message;
    }
    std::string piece;
    if (!ec && !x.body.done()) {
      piece.reserve(piece_room(c.buffer));
      const wire::Parse r = take_body(x.body, c.buffer, piece, piece_room(c.buffer));
      if (r == wire::Parse::bad) ec = http::error::bad_chunk;
      if (r == wire::Parse::too_long) ec = http::error::body_limit;
    }
    if (ec || x.stopped()) {
      x.fail(x.error("Failed reading the response body from " + x.origin, ec));
    } else if (x.body.done()) {
      x.finish();
    }
    if (!piece.empty()) co_return piece;
  }
}

}  // namespace tarvo::http::detail
