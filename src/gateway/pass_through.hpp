#pragma once
// --pass-through: every request under /v1/ other than chat completions (GET /v1/models,
// POST /v1/embeddings, ...) goes to the incumbent as it came, so clients that call more of the
// API than chat completions need change only their base URL too.
//
//   /v1/<rest>?<query>  →  {incumbent base URL without trailing "/"}/<rest>?<query>
//
// The method (GET, POST, PUT, PATCH or DELETE; others get 405), the body (read whole, up to the
// server's request cap) and every header but the hop-by-hop ones (connection and the headers
// it names, keep-alive, proxy-*, te, trailer, transfer-encoding, upgrade) and the framing the
// outbound client writes itself (host, content-length, expect) are sent on; the client's
// `authorization` goes with them, to the incumbent only. The answer's status, headers (without
// hop-by-hop and framing ones) and body come back as they arrive. Nothing is recorded, metered,
// mirrored or captured. No answer at all is the 502 of ProxyError.
//
// A path with a "." or ".." segment (plain or percent-encoded) would leave /v1/ on the way
// and is not forwarded: 404 as without the flag.

#include <memory>
#include <optional>
#include <string_view>

#include "gateway/http_names.hpp"
#include "router/backend.hpp"

namespace tarvo::gateway {

class AppState;

inline constexpr std::string_view pass_through_prefix = "/v1/";

// The request sent to `incumbent` for the client's `request`; nullopt when its target is not
// one that is passed through (see above).
std::optional<OutboundRequest> pass_through_request(const router::Backend& incumbent,
                                                    Request request);

// Headers of the backend's answer that are relayed to the client.
Headers relayed_response_headers(const Headers& headers);

asio::awaitable<Response> pass_through(std::shared_ptr<AppState> state, Request request);

}  // namespace tarvo::gateway
