#pragma once
// Strict UTF-8 checks: overlong forms, surrogates and values above U+10FFFF are not UTF-8.

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvo::utf8 {

// The length (1 to 4) of the well-formed sequence that starts at s[i], or 0 when there is none.
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;  // bounds of the second byte; later bytes are always 0x80-0xBF
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence: a cut never splits a character (nor leaves a half of one to be read as garbage).
inline std::string_view cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Back off over continuation bytes (at most three for well-formed text) to a sequence's start.
  for (std::size_t k = 0; k < 3 && end > 0; ++k) {
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80) break;
    --end;
  }
  return s.substr(0, end);
}

// The index of the first byte from s[i] on that is not ASCII, or s.size(): sixteen bytes at a
// time with SSE2 (every x86-64 has it), then byte by byte.
inline std::size_t ascii_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  while (s.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (const auto high = static_cast<unsigned>(_mm_movemask_epi8(v)); high != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(high));
    }
    i += 16;
  }
#endif
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

inline bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tarvo::utf8
