#pragma once
// Reading a request body as JSON, for every route that takes one.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarvo {

// The body as JSON (any JSON value); the parser's message when it is not JSON (a number past
// the range of a double included), or when arrays and objects nest deeper than
// limits::max_json_depth, or when it holds a NUL byte.
Result<nlohmann::json, std::string> parse_json_body(std::string_view body);

}  // namespace tarvo
