#pragma once
// The admin token check of the control surface. The `Authorization` header's first value must
// be tab or printable ASCII, at least 7 bytes, and begin with exactly "Bearer " (capital B, one
// space); the token is the rest, untrimmed. It passes only when a token is configured and the
// presented one has the same length and bytes. No token configured: nothing passes.

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::control {

// `authorization`: the header's first value, none when absent.
[[nodiscard]] bool authorized(std::optional<std::string_view> authorization,
                              const std::optional<std::string>& admin_token);

// Equal length and bytes. The time taken depends only on the two lengths: every byte pair is
// combined into one difference that is tested once at the end, so a mismatch in the first byte
// costs as much as one in the last.
[[nodiscard]] bool constant_time_equal(std::string_view presented, std::string_view expected);

}  // namespace tarvo::control
