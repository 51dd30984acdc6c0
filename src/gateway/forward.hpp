#pragma once
// Forwarding one chat-completions request to one backend.
//
// POST {base_url without trailing "/"}/chat/completions with `content-type: application/json`
// and the client's `authorization` (its first value, unchanged) when it sent one; no other
// header of the client's. The body is the client's bytes, or, when the backend has a model
// override, the parsed document re-encoded compactly with "model" set to the override. Returns
// as soon as the response head arrives: any status is an answer. No answer at all is a
// ProxyError naming the backend. No retry, no second backend.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/http_names.hpp"
#include "gateway/proxy_error.hpp"
#include "router/backend.hpp"

namespace tarvo::gateway {

// `client` and `headers` must outlive the returned task (the caller awaits it at once).
// `time_limit` (none for the served path) bounds the whole exchange, body included; a mirror
// sets it to its deadline.
asio::awaitable<Result<OutboundResponse, ProxyError>> send(
    const HttpClient& client, const router::Backend& backend, const nlohmann::json& document,
    const Headers& headers, std::string body,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The URL a backend's chat completions are posted to.
std::string chat_completions_url(std::string_view base_url);

// The bytes sent to `backend`: `body` itself without an override; otherwise `document` with
// "model" replaced (objects only), compact, keys in byte order — or `body` if that fails.
std::string forwarded_body(const router::Backend& backend, const nlohmann::json& document,
                           std::string body);

}  // namespace tarvo::gateway
