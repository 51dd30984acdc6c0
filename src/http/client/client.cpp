// The client's front: the choice between its own path for plain http and curl, and redirects
// followed around the own path (curl follows its own).
#include "http/client/client.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/ascii.hpp"
#include "common/limits.hpp"
#include "http/client/curl_transfer.hpp"
#include "http/client/deadlines.hpp"
#include "http/client/plain_http.hpp"
#include "http/client/trusted_roots.hpp"

namespace tarvo::http {

// --- Deadlines -----------------------------------------------------------------------------

namespace {
Deadlines process_deadlines;  // written before any request runs (see deadlines.hpp)
}  // namespace

void set_deadlines(Deadlines deadlines) {
  process_deadlines = deadlines;
}

Deadlines deadlines() {
  return process_deadlines;
}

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
  if (transfer_) detail::curl_drop(std::move(transfer_));
}

asio::awaitable<Result<std::string, ClientError>> ResponseBody::next() {
  if (exchange_) return detail::plain_next(exchange_);
  return detail::curl_next(transfer_);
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
constexpr long max_redirects = static_cast<long>(limits::client_max_redirects);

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

Result<Done, std::string> HttpClient::load_trusted_roots() {
  if (!detail::trusted_roots_readable()) {
    return Err(std::string("the trusted roots built into the program cannot be read"));
  }
  return Done{};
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
  if (!target) co_return co_await detail::curl_start(io, std::move(request), max_redirects);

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
      co_return co_await detail::curl_start(io, std::move(request), max_redirects - followed - 1);
    }
  }
}

}  // namespace tarvo::http
