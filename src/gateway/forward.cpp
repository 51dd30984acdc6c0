/*
 * Builds and starts the request that carries one chat completion to one backend. The caller picks
 * the credential with outbound_authorization, and send joins it with the URL and the body that
 * fits the backend.
 */
#include "gateway/forward.hpp"

namespace tarvo::gateway {

CandidateAuth CandidateAuth::choose(bool forward_client, const char* key_variable) {
  // The client's header is tested first, so a key that is also set is ignored.
  if (forward_client) return {Kind::client, {}};
  if (key_variable != nullptr && *key_variable != '\0') return {Kind::key, key_variable};
  return {};
}

std::optional<std::string> outbound_authorization(const router::Backend& backend,
                                                  const Headers& headers,
                                                  const CandidateAuth& auth) {
  // The incumbent gets the client's header whatever auth says, even under Kind::key; without such
  // a header it gets none.
  const bool incumbent = backend.name == router::incumbent_name;
  if (incumbent || auth.kind == CandidateAuth::Kind::client) {
    if (auto credential = header_value(headers, "authorization")) return std::string(*credential);
    return std::nullopt;
  }
  if (auth.kind == CandidateAuth::Kind::key) return "Bearer " + auth.key;
  return std::nullopt;
}

// Drops every trailing slash, so a base ending in "/v1//" gives "/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  constexpr std::string_view path = "/chat/completions";
  std::string url;
  url.reserve(base_url.size() + path.size());  // one allocation
  url.append(base_url).append(path);
  return url;
}

std::string forwarded_body(const router::Backend& backend, const nlohmann::json& document,
                           std::string body) {
  if (!backend.model) return body;
  try {
    // The document is const and belongs to the caller, so the override goes into a copy. One that
    // is not an object is encoded without a "model".
    nlohmann::json copy = document;
    if (copy.is_object()) copy["model"] = *backend.model;
    return copy.dump();
  } catch (const nlohmann::json::exception&) {
    // dump() throws on invalid UTF-8; body has not been touched by then and can still be returned
    // whole.
    return body;  // e.g. an override that is not valid UTF-8
  }
}

// The request owns its URL, headers and body when this returns, so backend and document need not
// outlive the call.
asio::awaitable<Result<OutboundResponse, ClientError>> send(
    const HttpClient& client, const router::Backend& backend, const nlohmann::json& document,
    std::optional<std::string> authorization, std::string body,
    std::optional<std::chrono::milliseconds> time_limit) {
  OutboundRequest request;
  request.method = "POST";
  request.url = chat_completions_url(backend.base_url);
  request.headers.reserve(2);  // at most two: one allocation
  request.headers.emplace_back("content-type", "application/json");
  if (authorization) request.headers.emplace_back("authorization", std::move(*authorization));
  request.body = forwarded_body(backend, document, std::move(body));
  request.time_limit = time_limit;
  return client.start(std::move(request));
}

}  // namespace tarvo::gateway
