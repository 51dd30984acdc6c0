// libcurl's multi interface driven by Asio, in the shape of curl's multi-uv example: curl tells
// us which sockets to watch and when to wake it (socket and timer callbacks); the io_context's
// reactor watches them and we hand readiness back with curl_multi_socket_action. There is one
// multi handle per io_context (an Asio service), so every transfer stays on its thread.
//
// Curl's consumers never run inside a curl callback: callbacks only record progress and post
// the waiting coroutine's resumption, so a consumer may pause, resume or drop its transfer.
#include "http/client/curl_transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/limits.hpp"
#include "http/client/deadlines.hpp"
#include "http/client/trusted_roots.hpp"

namespace tarvo::http {
namespace detail {

using boost::system::error_code;

class CurlMulti;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The task waiting for a transfer's progress, suspended: its completion handler, type-erased.
struct Waiter {
  virtual ~Waiter() = default;
  // Schedules the task's resumption on its own executor.
  virtual void post(error_code ec) = 0;
  // Resumes the task right here; only on its own thread, with no curl call on the stack.
  virtual void resume(error_code ec) = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void post(error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }
  void resume(error_code ec) override {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  }
  Handler handler;
};

struct Transfer {
  CurlMulti* multi = nullptr;  // null once the multi is gone
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool active = false;  // added to the multi and not yet removed

  // The header block being received; a block that is informational or a followed redirect is
  // replaced by the next one.
  unsigned block_status = 0;
  bool block_location = false;
  bool block_ended = false;  // its blank line arrived
  Headers block_headers;

  bool head_done = false;
  unsigned status = 0;
  Headers headers;

  std::string unread;
  bool paused = false;

  bool finished = false;
  std::optional<ClientError> failure;

  std::optional<std::chrono::milliseconds> time_limit;     // the request's overall limit
  std::optional<std::chrono::milliseconds> connect_limit;  // curl's, for its error's text
  // Idle: one timer ticking every quarter of the limit. Curl's callbacks and the reader bump
  // `progress`; four ticks in a row with the transfer waiting on the server (not paused for the
  // reader, nothing unread) and no progress stop it.
  std::optional<std::chrono::milliseconds> idle_limit;
  std::optional<asio::steady_timer> idle_timer;
  // Connecting: checked once at the connect limit, besides curl's own connect time-out.
  std::optional<asio::steady_timer> connect_timer;
  std::uint64_t progress = 0;
  std::uint64_t progress_seen = 0;
  int quiet_ticks = 0;

  // The reader, while it waits. Callbacks only schedule its resumption, never run it.
  std::unique_ptr<Waiter> waiter;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  void take_block_as_head() {
    head_done = true;
    status = block_status;
    headers = std::move(block_headers);
    block_headers.clear();
  }

  void fail(ClientError e) {
    finished = true;
    failure = std::move(e);
    wake();
  }

  // Resumes the reader: after the current pass over curl when one is running (see
  // CurlMulti::drive), otherwise later, posted.
  void wake(error_code ec = {});

  ClientError error() const {
    if (failure) return *failure;
    return ClientError{ClientError::Kind::failed, "the transfer ended without a response"};
  }
};

// Waits until the transfer has made progress (head, data, end); a cancelled wait completes with
// operation_aborted. Callers re-check the transfer's state before waiting again.
template <class Token>
auto async_progress(Transfer& t, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&t](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&t](asio::cancellation_type) {
            if (auto w = std::move(t.waiter)) w->post(asio::error::operation_aborted);
          });
        }
        t.waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
      },
      token);
}

class CurlMulti final : public asio::execution_context::service {
 public:
  using key_type = CurlMulti;
  static inline asio::execution_context::id id;

  explicit CurlMulti(asio::io_context& io)
      : asio::execution_context::service(io), io_(io), timer_(io), multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(limits::client_idle_connections));
  }

  ~CurlMulti() override = default;

  asio::io_context& io() { return io_; }

  std::shared_ptr<Transfer> start(OutboundRequest request, long max_redirects) {
    auto t = std::make_shared<Transfer>();
    t->multi = this;
    if (multi_ == nullptr) {
      t->fail({ClientError::Kind::failed, "the outbound client could not be initialised"});
      return t;
    }
    t->url = curl_url();
    CURLUcode uc = t->url == nullptr ? CURLUE_OUT_OF_MEMORY
                                     : curl_url_set(t->url, CURLUPART_URL, request.url.c_str(), 0);
    if (uc != CURLUE_OK) {
      t->fail({ClientError::Kind::failed,
               std::string("invalid URL ") + request.url + ": " + curl_url_strerror(uc)});
      return t;
    }
    t->easy = take_handle();
    if (t->easy == nullptr) {
      t->fail({ClientError::Kind::failed, "out of memory"});
      return t;
    }
    t->body = std::move(request.body);
    t->time_limit = request.time_limit;
    const Deadlines limits_now = deadlines();
    t->connect_limit = limits_now.connect;
    configure(*t, request, max_redirects);
    CURLMcode mc = CURLM_OK;
    // Adding asks curl's timer for "now": drive it here rather than a loop turn later.
    drive([&] {
      mc = curl_multi_add_handle(multi_, t->easy);
      if (mc == CURLM_OK) {
        t->active = true;
        active_.emplace(t->easy, t);
      }
    });
    if (mc == CURLM_OK && t->active && t->connect_limit) {
      t->connect_timer.emplace(io_, *t->connect_limit);
      t->connect_timer->async_wait([this, weak = std::weak_ptr<Transfer>(t)](const error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->active || self->multi == nullptr) return;
        // Connected once curl got as far as sending the request.
        curl_off_t pretransfer_us = 0;
        curl_easy_getinfo(self->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (pretransfer_us > 0) return;
        abandon(*self);
        self->fail(connect_timed_out(*self->connect_limit));
      });
    }
    if (mc != CURLM_OK) {
      t->fail({ClientError::Kind::failed, curl_multi_strerror(mc)});
    } else if (limits_now.idle && limits_now.idle->count() > 0 && t->active) {
      t->idle_limit = limits_now.idle;
      t->idle_timer.emplace(io_);
      t->progress = 1;  // starting counts: the first quarter never counts as quiet
      tick_idle(t);
    }
    return t;
  }

  // The reader took the unread bytes: let a paused transfer go on.
  void resume(Transfer& t) {
    ++t.progress;  // the reader took what was waiting: the wait on the server starts now
    if (!t.paused || !t.active) return;
    t.paused = false;
    drive([&] { curl_easy_pause(t.easy, CURLPAUSE_CONT); });  // may deliver held bytes here
  }

  // Wakes of readers during a pass over curl wait until the pass is done, then run inline.
  void wake(Transfer& t, error_code ec) {
    std::unique_ptr<Waiter> w = std::move(t.waiter);
    if (!w) return;
    if (driving_) {
      ready_.emplace_back(std::move(w), ec);
    } else {
      w->post(ec);
    }
  }

  // The reader dropped the response: stop the transfer; curl closes an unfinished connection.
  void abandon(Transfer& t) {
    if (!t.active) return;
    t.active = false;
    if (t.idle_timer) t.idle_timer->cancel();
    if (t.connect_timer) t.connect_timer->cancel();
    active_.erase(t.easy);
    drive([&] { curl_multi_remove_handle(multi_, t.easy); });
    give_back_handle(t);
  }

  void shutdown() override {
    for (CURL* e : spare_handles_) curl_easy_cleanup(e);
    spare_handles_.clear();
    timer_.cancel();
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->active = false;
      t->multi = nullptr;
      t->waiter.reset();
    }
    active_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes pooled connections
    multi_ = nullptr;
    for (auto& [fd, w] : watches_) forget_watch(*w);
    watches_.clear();
  }

 private:
  // One socket curl asked us to watch. Sockets curl opened through us are registered as they
  // are; any other socket curl hands us (its resolver's wake-up pipe) is watched through a
  // duplicate, so its number can be reused the moment curl closes it without confusing us.
  struct Watch {
    curl_socket_t fd;
    asio::posix::stream_descriptor desc;
    bool owned;  // opened by on_open: closed by on_close
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool dead = false;
    Watch(asio::io_context& io, curl_socket_t f, int watched, bool o)
        : fd(f), desc(io, watched), owned(o) {}
  };

  void tick_idle(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.idle_timer->expires_after(*t.idle_limit / idle_ticks);
    t.idle_timer->async_wait(
        [this, weak = std::weak_ptr<Transfer>(transfer)](const error_code& ec) {
          auto self = weak.lock();
          if (ec || !self || !self->active || self->multi == nullptr) return;
          Transfer& x = *self;
          const bool waiting = !x.paused && x.unread.empty();
          if (!waiting || x.progress != x.progress_seen) {
            x.progress_seen = x.progress;
            x.quiet_ticks = 0;
          } else if (++x.quiet_ticks >= idle_ticks) {
            abandon(x);
            x.fail(idle_timed_out(*x.idle_limit));
            return;
          }
          tick_idle(self);
        });
  }

  void configure(Transfer& t, const OutboundRequest& r, long max_redirects) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_CURLU, t.url);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(limits::client_idle_time.count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Trust only the roots built into the program: no system bundle or directory is loaded,
    // and each TLS context gets the built-in store.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    if (r.time_limit) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.time_limit->count()));
    }
    if (t.connect_limit) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_limit->count()));
    }

    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [name, value] : r.headers) {
      // "name;" is curl's spelling of a header sent with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    if (r.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (r.method == "POST" || (r.method != "GET" && !t.body.empty())) {  // sends_body
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    }
    if (r.method != "GET" && r.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlMulti::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlMulti::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  }

  // --- curl's callbacks ------------------------------------------------------------------

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    ++t.progress;
    if (t.head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      t.block_status = 0;
      t.block_location = false;
      t.block_ended = false;
      t.block_headers.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          t.block_status = t.block_status * 10 + static_cast<unsigned>(line[i] - '0');
        }
      }
      return n;
    }
    line = trim(line);
    if (line.empty()) {
      t.block_ended = true;
      // End of a block: the final head unless curl goes on (1xx, or a redirect it follows).
      bool interim = t.block_status < 200;
      bool redirect = t.block_status >= 300 && t.block_status < 400 && t.block_location;
      if (!interim && !redirect) {
        t.take_block_as_head();
        t.wake();
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string name(line.substr(0, colon));
    ascii_lower_in_place(name);
    if (name == "location") t.block_location = true;
    t.block_headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    ++t.progress;
    if (!t.head_done) t.take_block_as_head();
    if (t.unread.size() >= limits::client_unread_body) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again on resume
    }
    t.unread.append(data, n);
    t.wake();
    return n;
  }

  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto& m = *static_cast<CurlMulti*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto it = m.watches_.find(fd); it != m.watches_.end()) {
      m.forget_watch(*it->second);
      m.watches_.erase(it);
    }
    try {
      m.watches_.emplace(fd, std::make_shared<Watch>(m.io_, fd, fd, true));
    } catch (const std::exception&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close(void* self, curl_socket_t fd) {
    auto& m = *static_cast<CurlMulti*>(self);
    if (auto it = m.watches_.find(fd); it != m.watches_.end() && it->second->owned) {
      m.forget_watch(*it->second);
      m.watches_.erase(it);
    }
    return ::close(fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& m = *static_cast<CurlMulti*>(self);
    auto it = m.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == m.watches_.end()) return 0;
      it->second->want = 0;
      if (!it->second->owned) {
        m.forget_watch(*it->second);
        m.watches_.erase(it);
      }
      return 0;
    }
    if (it == m.watches_.end()) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      try {
        it = m.watches_.emplace(fd, std::make_shared<Watch>(m.io_, fd, copy, false)).first;
      } catch (const std::exception&) {
        ::close(copy);
        return -1;
      }
    }
    it->second->want = what;
    m.arm(it->second);
    return 0;
  }

  // Curl's one timer. A zero timeout ("act now") is not put on the reactor's timer queue:
  // during a pass over curl the pass acts on it before it ends, otherwise it is posted. Curl
  // asks for it on every new transfer, and rearming the queue costs a system call. Each call
  // replaces the previous timeout.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto& m = *static_cast<CurlMulti*>(self);
    const std::uint64_t generation = ++m.timer_generation_;
    m.due_now_ = false;
    if (m.timer_armed_) {
      m.timer_.cancel();
      m.timer_armed_ = false;
    }
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
      m.due_now_ = true;
      if (!m.driving_) {
        asio::post(m.io_, [&m, generation] {
          if (generation == m.timer_generation_) m.act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    m.timer_armed_ = true;
    m.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    m.timer_.async_wait([&m, generation](const error_code& ec) {
      if (ec || generation != m.timer_generation_) return;
      m.timer_armed_ = false;
      m.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // --- the loop ------------------------------------------------------------------------

  void forget_watch(Watch& w) {
    w.dead = true;
    error_code ignored;
    w.desc.cancel(ignored);
    if (w.owned) {
      w.desc.release();  // curl's socket: closed by on_close
    } else {
      w.desc.close(ignored);  // our duplicate
    }
  }

  // Asio's wait re-checks readiness when it is armed, so a socket that became ready while no
  // wait was pending is reported at once rather than lost.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read, [this, w](const error_code& ec) {
        w->reading = false;
        if (ec || w->dead || !(w->want & CURL_POLL_IN)) return;
        act(w->fd, CURL_CSELECT_IN);
      });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write, [this, w](const error_code& ec) {
        w->writing = false;
        if (ec || w->dead || !(w->want & CURL_POLL_OUT)) return;
        act(w->fd, CURL_CSELECT_OUT);
      });
    }
  }

  // One pass over curl: `step`, then whatever curl asked to be done at once, then the finished
  // transfers. Readers woken meanwhile resume after the pass: inline when the pass was started
  // by the reactor (no curl call is on the stack by then, and it saves a loop turn), posted
  // when it was started from a reader's own code.
  enum class Wakes { inline_after, posted };
  template <class Step>
  void drive(Step&& step, Wakes wakes = Wakes::posted) {
    if (multi_ == nullptr) return;
    const bool outermost = !driving_;
    driving_ = true;
    step();
    int running = 0;
    while (due_now_ && multi_ != nullptr) {
      due_now_ = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (multi_ != nullptr) collect_finished();
    if (!outermost) return;
    driving_ = false;
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& [waiter, ec] : ready) {
      if (wakes == Wakes::inline_after) {
        waiter->resume(ec);
      } else {
        waiter->post(ec);
      }
    }
  }

  void act(curl_socket_t fd, int events) {
    drive(
        [&] {
          int running = 0;
          curl_multi_socket_action(multi_, fd, events, &running);
          if (fd != CURL_SOCKET_TIMEOUT) {
            if (auto it = watches_.find(fd); it != watches_.end()) arm(it->second);
          }
        },
        Wakes::inline_after);
  }

  // Easy handles are kept for reuse: a fresh one costs a large allocation and its set-up.
  CURL* take_handle() {
    if (spare_handles_.empty()) return curl_easy_init();
    CURL* e = spare_handles_.back();
    spare_handles_.pop_back();
    return e;
  }

  // Takes the handle of a transfer that left the multi; the transfer keeps its own state.
  void give_back_handle(Transfer& t) {
    CURL* e = std::exchange(t.easy, nullptr);
    if (e == nullptr) return;
    if (spare_handles_.size() >= limits::client_spare_handles) {
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    spare_handles_.push_back(e);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      t->active = false;
      if (t->idle_timer) t->idle_timer->cancel();
      if (t->connect_timer) t->connect_timer->cancel();
      // A time-out is the request's own limit only once that much time has passed; before, it
      // was the connect limit.
      curl_off_t total_us = 0;
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total_us);
      const bool overall = t->time_limit && total_us / 1000 >= t->time_limit->count();
      curl_multi_remove_handle(multi_, easy);  // the connection goes back to the pool
      give_back_handle(*t);
      if (code == CURLE_OK && !t->head_done && !t->block_ended) {
        // Curl reports a connection closed in the middle of the head as a complete answer.
        t->fail(
            {ClientError::Kind::failed, "the connection closed before the response head ended"});
      } else if (code == CURLE_OK) {
        if (!t->head_done) t->take_block_as_head();
        t->finished = true;
        t->wake();
      } else {
        std::string text = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT && !overall && t->connect_limit) {
          text = connect_timed_out(*t->connect_limit).message + " (" + text + ")";
        }
        t->fail({code == CURLE_OPERATION_TIMEDOUT && overall ? ClientError::Kind::timed_out
                                                             : ClientError::Kind::failed,
                 std::move(text)});
      }
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  bool due_now_ = false;  // curl asked to be driven at once
  bool driving_ = false;  // a pass over curl is running (see drive)
  std::vector<std::pair<std::unique_ptr<Waiter>, error_code>> ready_;
  std::vector<CURL*> spare_handles_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

void Transfer::wake(error_code ec) {
  if (multi != nullptr) {
    multi->wake(*this, ec);
  } else if (auto w = std::move(waiter)) {
    w->post(ec);
  }
}

void curl_drop(std::shared_ptr<Transfer> t) {
  if (!t->active || t->multi == nullptr) return;
  // Runs at once on the transfer's own thread (the normal case), otherwise is sent there.
  asio::dispatch(t->multi->io(), [t] {
    if (t->multi != nullptr) t->multi->abandon(*t);
  });
}

asio::awaitable<Result<std::string, ClientError>> curl_next(std::shared_ptr<Transfer> transfer) {
  if (!transfer) co_return std::string();
  Transfer& t = *transfer;
  for (;;) {
    if (!t.unread.empty()) {
      std::string out;
      out.swap(t.unread);
      if (t.multi != nullptr) t.multi->resume(t);
      co_return out;
    }
    if (t.finished) {
      if (t.failure) co_return Err(*t.failure);
      co_return std::string();
    }
    co_await async_progress(t, asio::use_awaitable);
  }
}

asio::awaitable<Result<OutboundResponse, ClientError>> curl_start(asio::io_context& io,
                                                                  OutboundRequest request,
                                                                  long redirects_left) {
  auto& multi = asio::use_service<CurlMulti>(io);
  std::shared_ptr<Transfer> transfer = multi.start(std::move(request), redirects_left);
  ResponseBody body(transfer);  // from here on, leaving early stops the transfer
  while (!transfer->head_done && !transfer->finished) {
    co_await async_progress(*transfer, asio::use_awaitable);
  }
  if (!transfer->head_done) co_return Err(transfer->error());
  OutboundResponse response;
  response.status = transfer->status;
  response.headers = std::move(transfer->headers);
  response.body = std::move(body);
  co_return response;
}

}  // namespace detail

}  // namespace tarvo::http
