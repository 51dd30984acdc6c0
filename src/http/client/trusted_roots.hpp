#pragma once
// The trusted roots built into the program (Debian's Mozilla bundle, embedded at build time):
// parsed once per process and installed into every TLS context curl creates, never the
// system store.

#include <curl/curl.h>

namespace tarvo::http::detail {

// Parses the roots now if that has not happened yet; false when they cannot be read.
bool trusted_roots_readable();

// Curl's CURLOPT_SSL_CTX_FUNCTION: verify against the built-in roots only.
CURLcode use_trusted_roots(CURL* easy, void* ssl_ctx, void* user);

}  // namespace tarvo::http::detail
