#pragma once
// One frame of the capture log, sealed under the store's 32-byte key:
//
//   offset 0   4 bytes   L, little-endian u32: the record's length plus 16
//   offset 4   24 bytes  a fresh random nonce
//   offset 28  L bytes   XChaCha20-Poly1305 of the record (empty associated data), tag last
//
// so a record of N bytes takes N + 44 bytes. The log is frames back to back, nothing else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/store/store_error.hpp"
#include "common/result.hpp"

namespace tarvo::capture {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t frame_length_size = 4;
inline constexpr std::size_t frame_nonce_size = 24;
inline constexpr std::size_t frame_tag_size = 16;
inline constexpr std::size_t frame_header_size = frame_length_size + frame_nonce_size;
inline constexpr std::size_t frame_overhead = frame_header_size + frame_tag_size;

using Key = std::array<unsigned char, key_size>;
using Nonce = std::array<unsigned char, frame_nonce_size>;

// Fills `out` from the operating system's random source. A failure of that source is not an
// error value: it throws std::system_error and so ends the work at hand.
void fill_random(std::span<unsigned char> out);

// Why a record of `record_size` bytes cannot be framed: Step "encrypt" beyond the cipher's
// message limit, Step "frame" when the sealed length does not fit in 32 bits.
std::optional<StoreError> unsealable(std::uint64_t record_size);

// Seals `record` into a whole frame under a fresh random nonce (throws as fill_random does).
Result<std::string, StoreError> seal_frame(const Key& key, std::string_view record);
// The same with a chosen nonce.
Result<std::string, StoreError> seal_frame(const Key& key, const Nonce& nonce,
                                           std::string_view record);

// Opens the sealed bytes (ciphertext then tag) of one frame; nullopt when they do not open
// under this key and nonce (wrong key, or any byte changed).
std::optional<std::string> open_sealed(const Key& key, const Nonce& nonce, std::string_view sealed);

// Reads and writes the little-endian length field.
std::uint32_t read_frame_length(const unsigned char* bytes);
void write_frame_length(unsigned char* bytes, std::uint32_t length);

}  // namespace tarvo::capture
