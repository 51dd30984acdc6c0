/*
 * Relays a client's request to the incumbent and streams the answer back. The method is checked
 * first, then the incumbent is copied out of the router, and the target is checked and rewritten
 * against its base URL before anything is sent. One header filter serves both directions. The
 * answer's status and headers are set before its body is read, so a body that fails midway can
 * only end the stream as failed, not turn into a 502.
 */
#include "gateway/pass_through.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "gateway/app_state.hpp"
#include "gateway/proxy_error.hpp"

namespace tarvo::gateway {
namespace {

// Matched exactly, case included. The `allow` header of the 405 repeats this list by hand, so
// change both together.
constexpr std::array<std::string_view, 5> forwarded_methods = {"GET", "POST", "PUT", "PATCH",
                                                               "DELETE"};

// Hop-by-hop headers (RFC 9110 7.6.1) and the framing the sending side writes itself.
constexpr std::array<std::string_view, 12> never_forwarded = {
    "connection",        "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection",  "te",         "trailer",            "transfer-encoding",
    "upgrade",           "host",       "content-length",     "expect"};

// The header names the message's `connection` headers list (lower case).
std::vector<std::string> connection_options(const Headers& headers) {
  // The values "close, X-Foo" and "Bar" give "close", "x-foo" and "bar"; empty items, as in
  // "a,,b", are skipped.
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (name != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string token(text::trim(rest.substr(0, comma)));
      ascii_lower_in_place(token);
      if (!token.empty()) names.push_back(std::move(token));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}

Headers without_hop_by_hop(const Headers& headers) {
  // Collected before the filtering pass, because a `connection` header may come after the headers
  // it names. Names are compared exactly, so `headers` must hold them in lower case.
  const std::vector<std::string> named = connection_options(headers);
  Headers kept;
  for (const auto& [name, value] : headers) {
    bool drop = false;
    for (std::string_view n : never_forwarded) drop = drop || name == n;
    for (const std::string& n : named) drop = drop || name == n;
    if (!drop) kept.emplace_back(name, value);
  }
  return kept;
}

// Whether the path (query excluded) has a "." or ".." segment, plainly or percent-encoded.
bool has_dot_segment(std::string_view path) {
  std::size_t at = 0;
  // `<=` also visits the empty segment after a trailing slash; the last step sets `at` to size +
  // 1, which ends the loop.
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string segment(path.substr(at, end - at));
    ascii_lower_in_place(segment);
    // Lowering first lets one search find "%2E" too: ".%2E" becomes ".%2e", then "..". Each
    // replacement shortens the segment by two, so this ends.
    for (std::size_t p; (p = segment.find("%2e")) != std::string::npos;) {
      segment.replace(p, 3, ".");
    }
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

// Relays the backend's body piece by piece.
class RelayStream final : public BodyStream {
 public:
  explicit RelayStream(ResponseBody body) : body_(std::move(body)) {}

  asio::awaitable<StreamPiece> next() override {
    auto piece = co_await body_.next();
    if (!piece.ok()) co_return StreamPiece::failed();
    if (piece->empty()) co_return StreamPiece::end();
    co_return StreamPiece::data(std::move(*piece));
  }

 private:
  ResponseBody body_;
};

}  // namespace

std::optional<OutboundRequest> pass_through_request(const router::Backend& incumbent,
                                                    Request request) {
  // These views point into `request.target`, which must stay unmoved while the other members are
  // moved out below.
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(pass_through_prefix) || has_dot_segment(path)) return std::nullopt;
  std::string_view base = incumbent.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  OutboundRequest out;
  out.method = std::move(request.method);
  // Keeps the prefix's last slash: "/v1/models?x=1" gives "/models?x=1", joined to a base already
  // stripped of trailing slashes.
  out.url = std::string(base) + std::string(target.substr(pass_through_prefix.size() - 1));
  out.headers = without_hop_by_hop(request.headers);
  out.body = std::move(request.body);
  return out;
}

Headers relayed_response_headers(const Headers& headers) {
  return without_hop_by_hop(headers);
}

asio::awaitable<Response> pass_through(std::shared_ptr<AppState> state, Request request) {
  bool forwarded_method = false;
  for (std::string_view m : forwarded_methods) {
    forwarded_method = forwarded_method || m == request.method;
  }
  if (!forwarded_method) {
    Response refused;
    refused.status = 405;
    refused.headers.emplace_back("allow", "GET,POST,PUT,PATCH,DELETE");
    co_return refused;
  }
  // A copy, so the router's lock is not held across the awaits below and the name is still there
  // for the error text.
  const router::Backend incumbent = state->router().lock_shared()->incumbent();
  auto outbound = pass_through_request(incumbent, std::move(request));
  if (!outbound) co_return Response{404, {}, {}, nullptr};
  auto answer = co_await state->client().start(std::move(*outbound));
  if (!answer.ok()) {
    co_return ProxyError::upstream(incumbent.name, answer.error().message).into_response();
  }
  OutboundResponse upstream = std::move(answer).value();
  Response response;
  response.status = upstream.status;
  response.headers = relayed_response_headers(upstream.headers);
  response.stream = std::make_unique<RelayStream>(std::move(upstream.body));
  co_return response;
}

}  // namespace tarvo::gateway
