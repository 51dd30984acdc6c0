// The client's front (its own path for plain http, redirects around it) and libcurl's multi
// interface driven by Asio, in the shape of curl's multi-uv example: curl tells
// us which sockets to watch and when to wake it (socket and timer callbacks); the io_context's
// reactor watches them and we hand readiness back with curl_multi_socket_action. There is one
// multi handle per io_context (an Asio service), so every transfer stays on its thread.
//
// Curl's consumers never run inside a curl callback: callbacks only record progress and post
// the waiting coroutine's resumption, so a consumer may pause, resume or drop its transfer.
#include "http/client/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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
#include "http/client/plain_http.hpp"

namespace tarvo::assets {
extern const std::string_view ca_bundle;
}

namespace tarvo::proxy {
namespace detail {

using boost::system::error_code;

class CurlMulti;

// The trusted roots, parsed once per process from the bundle built into the program and shared
// by every TLS context. Handing curl the bundle as a blob instead would have it copied and
// compared (some 200 KB) for every transfer; the store is installed once per new connection.
X509_STORE* trusted_roots() {
  static X509_STORE* const store = []() -> X509_STORE* {
    X509_STORE* roots = X509_STORE_new();
    if (roots == nullptr) return nullptr;
    BIO* bio =
        BIO_new_mem_buf(assets::ca_bundle.data(), static_cast<int>(assets::ca_bundle.size()));
    STACK_OF(X509_INFO)* infos =
        bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && X509_STORE_add_cert(roots, info->x509) == 1) ++added;
    }
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (bio != nullptr) BIO_free(bio);
    if (added == 0) {
      X509_STORE_free(roots);
      roots = nullptr;
    }
    return roots;
  }();
  return store;
}

// Curl's hook on each new TLS context: verify against the built-in roots only.
CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = trusted_roots();
  if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE_up_ref(roots);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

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
    if (mc != CURLM_OK) t->fail({ClientError::Kind::failed, curl_multi_strerror(mc)});
    return t;
  }

  // The reader took the unread bytes: let a paused transfer go on.
  void resume(Transfer& t) {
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

    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [name, value] : r.headers) {
      // "name;" is curl's spelling of a header sent with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    } else if (r.method != "GET") {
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
        t->fail({code == CURLE_OPERATION_TIMEDOUT ? ClientError::Kind::timed_out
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

}  // namespace detail

// --- ResponseBody --------------------------------------------------------------------------

ResponseBody::ResponseBody(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

ResponseBody::ResponseBody(std::shared_ptr<detail::PlainExchange> exchange)
    : exchange_(std::move(exchange)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    drop();
    transfer_ = std::move(other.transfer_);
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

ResponseBody::~ResponseBody() {
  drop();
}

void ResponseBody::drop() {
  exchange_.reset();  // an unfinished exchange closes its connection
  if (!transfer_) return;
  std::shared_ptr<detail::Transfer> t = std::move(transfer_);
  if (!t->active || t->multi == nullptr) return;
  // Runs at once on the transfer's own thread (the normal case), otherwise is sent there.
  asio::dispatch(t->multi->io(), [t] {
    if (t->multi != nullptr) t->multi->abandon(*t);
  });
}

asio::awaitable<Result<std::string, ClientError>> ResponseBody::next() {
  if (exchange_) return detail::plain_next(exchange_);
  return next_from_curl();
}

asio::awaitable<Result<std::string, ClientError>> ResponseBody::next_from_curl() {
  if (!transfer_) co_return std::string();
  detail::Transfer& t = *transfer_;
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
    co_await detail::async_progress(t, asio::use_awaitable);
  }
}

asio::awaitable<Result<std::string, ClientError>> ResponseBody::read_all(std::size_t max_bytes) {
  std::string all;
  for (;;) {
    auto piece = co_await next();
    if (!piece.ok()) co_return Err(std::move(piece).error());
    if (piece->empty()) co_return all;
    if (piece->size() > max_bytes - all.size()) {
      drop();
      co_return Err(ClientError{ClientError::Kind::too_large,
                                "the body exceeds " + std::to_string(max_bytes) + " bytes"});
    }
    if (all.empty()) {
      all = std::move(*piece);
    } else {
      all += *piece;
    }
  }
}

// --- HttpClient ----------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
constexpr long max_redirects = 10;

// A URL in curl's parser, which both paths share so that they read every URL alike.
class CurlUrl {
 public:
  CurlUrl() : url_(curl_url()) {}
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() {
    if (url_ != nullptr) curl_url_cleanup(url_);
  }

  // Sets the URL, or moves to a reference relative to the one set before; a message if invalid.
  std::optional<std::string> set(const std::string& text, unsigned int flags) {
    CURLUcode uc = url_ == nullptr ? CURLUE_OUT_OF_MEMORY
                                   : curl_url_set(url_, CURLUPART_URL, text.c_str(), flags);
    if (uc == CURLUE_OK) return std::nullopt;
    return std::string(curl_url_strerror(uc));
  }

  [[nodiscard]] std::optional<std::string> get(CURLUPart part, unsigned int flags = 0) const {
    char* out = nullptr;
    if (url_ == nullptr || curl_url_get(url_, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }

  // "scheme://host:port", the port written out even when it is the scheme's default.
  [[nodiscard]] std::string origin() const {
    return get(CURLUPART_SCHEME).value_or("") + "://" + get(CURLUPART_HOST).value_or("") + ":" +
           get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  }

 private:
  CURLU* url_;
};

// Curl reads a proxy for http URLs from `http_proxy` (lower case only) or `all_proxy`.
bool proxy_configured() {
  static const bool configured = [] {
    const std::array<const char*, 3> names{"http_proxy", "all_proxy", "ALL_PROXY"};
    for (const char* name : names) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return true;
    }
    return false;
  }();
  return configured;
}

using PlainTargetPtr = std::shared_ptr<const detail::PlainTarget>;

// Where the client's own path sends a request for `url`; null when curl must fetch it: not
// http, credentials or a zone in the URL, a proxy configured, or not a valid URL at all.
PlainTargetPtr plain_target_of(const CurlUrl& url) {
  if (url.get(CURLUPART_SCHEME) != "http" || proxy_configured()) return nullptr;
  if (url.get(CURLUPART_USER) || url.get(CURLUPART_PASSWORD) || url.get(CURLUPART_OPTIONS) ||
      url.get(CURLUPART_ZONEID)) {
    return nullptr;
  }
  auto host = url.get(CURLUPART_HOST);
  auto port = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url.get(CURLUPART_PATH);
  if (!host || host->empty() || !port || !path) return nullptr;
  unsigned long number = 0;
  try {
    number = std::stoul(*port);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (number == 0 || number > 65535) return nullptr;
  auto target = std::make_shared<detail::PlainTarget>();
  target->host = *host;
  if (target->host.size() >= 2 && target->host.front() == '[' && target->host.back() == ']') {
    target->host = target->host.substr(1, target->host.size() - 2);
  }
  target->port = static_cast<std::uint16_t>(number);
  target->host_header = number == 80 ? *host : *host + ":" + *port;
  target->target = *path;
  if (auto query = url.get(CURLUPART_QUERY)) target->target += "?" + *query;
  target->origin = "http://" + *host + ":" + *port;
  return target;
}

// The same, remembered per thread for the few URLs a gateway sends to.
PlainTargetPtr plain_target_of(const std::string& url) {
  constexpr std::size_t remembered = 64;
  thread_local std::unordered_map<std::string, PlainTargetPtr> known;
  if (auto it = known.find(url); it != known.end()) return it->second;
  CurlUrl parsed;
  PlainTargetPtr target = parsed.set(url, 0) ? nullptr : plain_target_of(parsed);
  if (known.size() >= remembered) known.clear();
  known.emplace(url, target);
  return target;
}

asio::awaitable<Result<OutboundResponse, ClientError>> start_with_curl(asio::io_context& io,
                                                                       OutboundRequest request,
                                                                       long redirects_left) {
  auto& multi = asio::use_service<detail::CurlMulti>(io);
  std::shared_ptr<detail::Transfer> transfer = multi.start(std::move(request), redirects_left);
  ResponseBody body(transfer);  // from here on, leaving early stops the transfer
  while (!transfer->head_done && !transfer->finished) {
    co_await detail::async_progress(*transfer, asio::use_awaitable);
  }
  if (!transfer->head_done) co_return Err(transfer->error());
  OutboundResponse response;
  response.status = transfer->status;
  response.headers = std::move(transfer->headers);
  response.body = std::move(body);
  co_return response;
}

// Turns `request` into the request for the redirect `location` answered with `status`, as curl
// does: POST becomes GET after 301, 302 and 303 (every method but GET after 303), and the
// credential is dropped unless the new URL has the first request's origin. A message if the
// location cannot be followed.
std::optional<std::string> follow(OutboundRequest& request, unsigned status,
                                  const std::string& location, const std::string& first_origin) {
  CurlUrl url;
  if (url.set(request.url, 0)) return "invalid URL " + request.url;
  if (auto error = url.set(location, CURLU_URLENCODE | CURLU_ALLOW_SPACE)) {
    return "cannot follow the redirect to " + location + ": " + *error;
  }
  auto scheme = url.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return "Protocol \"" + scheme.value_or("") + "\" not supported or disabled in libcurl";
  }
  auto next = url.get(CURLUPART_URL);
  if (!next) return "cannot follow the redirect to " + location;
  const bool to_get = (request.method == "POST" && (status == 301 || status == 302)) ||
                      (request.method != "GET" && status == 303);
  if (to_get) {
    request.method = "GET";
    request.body.clear();
  }
  if (url.origin() != first_origin) {
    std::erase_if(request.headers,
                  [](const auto& header) { return ascii_iequals(header.first, "authorization"); });
  }
  request.url = std::move(*next);
  return std::nullopt;
}

}  // namespace

Result<HttpClient, std::string> HttpClient::create(PlainHttp plain_http) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return Err(std::string("cannot initialise libcurl: ") + curl_easy_strerror(init));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return Err(std::string("libcurl was built without TLS support"));
  }
  return HttpClient(plain_http);
}

std::optional<std::string> HttpClient::load_trusted_roots() {
  if (detail::trusted_roots() == nullptr) {
    return "the trusted roots built into the program cannot be read";
  }
  return std::nullopt;
}

asio::awaitable<Result<OutboundResponse, ClientError>> HttpClient::start(
    OutboundRequest request) const {
  auto ex = co_await asio::this_coro::executor;
  auto* loop = ex.target<asio::io_context::executor_type>();
  if (loop == nullptr) {
    co_return Err(ClientError{ClientError::Kind::failed,
                              "the outbound client runs only on an event loop's thread"});
  }
  asio::io_context& io = loop->context();
  PlainTargetPtr target = plain_http_ == PlainHttp::own ? plain_target_of(request.url) : nullptr;
  if (!target) co_return co_await start_with_curl(io, std::move(request), max_redirects);

  detail::Deadline deadline;
  if (request.time_limit) deadline = Clock::now() + *request.time_limit;
  const std::string first_origin = target->origin;
  for (long followed = 0;; ++followed) {
    auto exchange = co_await detail::plain_start(io, *target, request, deadline);
    if (!exchange.ok()) co_return Err(std::move(exchange).error());
    OutboundResponse response;
    response.status = detail::plain_status(**exchange);
    response.headers = detail::plain_take_headers(**exchange);
    response.body = ResponseBody(std::move(*exchange));
    auto location =
        response.status / 100 == 3 ? header_value(response.headers, "location") : std::nullopt;
    if (!location || location->empty()) co_return response;
    if (followed == max_redirects) {
      co_return Err(
          ClientError{ClientError::Kind::failed,
                      "Maximum (" + std::to_string(max_redirects) + ") redirects followed"});
    }
    if (auto error = follow(request, response.status, std::string(*location), first_origin)) {
      co_return Err(ClientError{ClientError::Kind::failed, std::move(*error)});
    }
    // Read what the redirect carried (a short page at most), so its connection can be reused.
    for (std::size_t drained = 0; drained < limits::plain_read_piece;) {
      auto piece = co_await response.body.next();
      if (!piece.ok() || piece->empty()) break;
      drained += piece->size();
    }
    target = plain_target_of(request.url);
    if (!target) {
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          co_return Err(ClientError::timed_out_after(*request.time_limit));
        }
        request.time_limit = left;
      }
      co_return co_await start_with_curl(io, std::move(request), max_redirects - followed - 1);
    }
  }
}

}  // namespace tarvo::proxy
