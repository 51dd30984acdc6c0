#pragma once
// Forwarding one chat-completions request to one backend.
//
// POST {base_url without trailing "/"}/chat/completions with `content-type: application/json`
// and the `authorization` that outbound_authorization chose for the backend; no header of the
// client's otherwise. The body is the client's bytes, or, when the backend has a model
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

// The credential the candidate is given. The client's own `authorization` was issued for the
// incumbent; by default it never travels to the candidate, which is another party's engine.
struct CandidateAuth {
  enum class Kind {
    none,    // no credential at all
    key,     // `authorization: Bearer <key>` (TARVO_CANDIDATE_API_KEY)
    client,  // the client's own header, as the incumbent gets it (--candidate-auth client)
  };
  Kind kind = Kind::none;
  std::string key;  // Kind::key only

  // From the command line's choice and the variable's value (unset or empty: none).
  static CandidateAuth choose(bool forward_client, const char* key_variable);
};

// The `authorization` value sent to `backend`: the first one of the client's `headers`, unchanged,
// for the incumbent; for any other backend what `auth` says.
std::optional<std::string> outbound_authorization(const router::Backend& backend,
                                                  const Headers& headers,
                                                  const CandidateAuth& auth);

// `client` must outlive the returned task (the caller awaits it at once); an error is the
// client's, which ProxyError::upstream names with the backend.
// `time_limit` (none for the served path) bounds the whole exchange, body included; a mirror
// sets it to its deadline. Not a coroutine of its own: the task is the client's, so nothing of
// this call stays in memory while the backend is asked.
asio::awaitable<Result<OutboundResponse, ClientError>> send(
    const HttpClient& client, const router::Backend& backend, const nlohmann::json& document,
    std::optional<std::string> authorization, std::string body,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The URL a backend's chat completions are posted to.
std::string chat_completions_url(std::string_view base_url);

// The bytes sent to `backend`: `body` itself without an override; otherwise `document` with
// "model" replaced (objects only), compact, keys in byte order — or `body` if that fails.
std::string forwarded_body(const router::Backend& backend, const nlohmann::json& document,
                           std::string body);

}  // namespace tarvo::gateway
