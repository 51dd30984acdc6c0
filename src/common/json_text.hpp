#pragma once
// Pieces for writing compact JSON by hand, for records whose members keep declaration order.
// Strings are escaped as the JSON library writes them: '"', '\\' and control characters escaped
// (\b \f \n \r \t, else \u00xx), everything else as it is.

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tarvo {

// The end of the run of bytes from `i` on that a JSON string holds as they are and that are
// ASCII: printable, and neither '"' nor '\\'.
inline std::size_t plain_ascii_end(std::string_view text, std::size_t i) {
#ifdef __SSE2__
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)) |
                                            _mm_movemask_epi8(v));
    if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop));
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// Appends `text` as a JSON string. False when `text` is not valid UTF-8: `out` then holds a
// partial string, which the caller discards.
inline bool append_json_string_checked(std::string& out, std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(text, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      i = plain_ascii_end(text, i + 1);
      continue;
    }
    out.append(text.substr(run, i - run));
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\b':
        out += 'b';
        break;
      case '\f':
        out += 'f';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += "u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    run = ++i;
  }
  out.append(text.substr(run));
  out += '"';
  return true;
}

// Appends `value` compactly, as its own dump() writes it (members in the value's key order),
// recursing as dump() does. False when a string in it is not valid UTF-8: `out` then holds a
// partial text.
inline bool append_json_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      return append_json_string_checked(out, value.get_ref<const std::string&>());
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return true;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return true;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Type::null:
      out += "null";
      return true;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_json_value(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_json_string_checked(out, key)) return false;
        out += ':';
        if (!append_json_value(out, item)) return false;
      }
      out += '}';
      return true;
    }
    default:  // doubles (the library's shortest round-trip form), binary, discarded
      out += value.dump();
      return true;
  }
}

// Appends `text` as a JSON string; bytes that are not UTF-8 become U+FFFD as the JSON library
// replaces them.
inline void append_json_string(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  if (append_json_string_checked(out, text)) return;
  out.resize(size);
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A compact JSON array of the items in the order given; each item writes itself with
// `append_json(std::string&)`.
template <class Range>
std::string json_array(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    item.append_json(out);
  }
  out += ']';
  return out;
}

// The error body every JSON error answer of the gateway carries, compact:
//   {"error":{"message":<message>,"type":<type>}}
// The message is made valid UTF-8 as append_json_string does.
inline std::string json_error_body(std::string_view message, std::string_view type) {
  std::string out = "{\"error\":{\"message\":";
  append_json_string(out, message);
  out += ",\"type\":";
  append_json_string(out, type);
  out += "}}";
  return out;
}

}  // namespace tarvo
