#include "common/json_body.hpp"

#include "common/limits.hpp"

namespace tarvo {
namespace {

// True when arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do
// not count; for text that is not JSON the answer does not matter (the parser refuses it).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json, std::string> parse_json_body(std::string_view body) {
  // The JSON library takes a NUL byte for the end of its input, so "{...}\0junk" would parse;
  // JSON text holds no raw NUL anywhere.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return Err("a NUL byte at offset " + std::to_string(nul) + " is not JSON");
  }
  if (nests_deeper_than(body, limits::max_json_depth)) {
    return Err("nesting deeper than " + std::to_string(limits::max_json_depth) + " levels");
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number past the range of a double (the library's out_of_range).
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] ");
        !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Err(std::string(what));
  }
}

}  // namespace tarvo
