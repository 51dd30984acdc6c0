/*
 * Builds and opens log frames with libsodium, drawing nonces from a per-thread reserve of kernel
 * randomness. Sealing first rules out sizes that the cipher or the 32-bit length field cannot
 * hold, then allocates the whole frame once and encrypts straight into it behind the header.
 * Opening takes only the sealed part, so the length and nonce must be split off beforehand. Bad
 * sizes and seals come back as values, while a failed libsodium start or random source throws.
 */
#include "capture/store/frame.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

namespace tarvo::capture {
namespace {

// The log's layout rests on these sizes, so the build stops if they ever differ from libsodium's.
static_assert(key_size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(frame_nonce_size == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(frame_tag_size == crypto_aead_xchacha20poly1305_ietf_ABYTES);

void ensure_sodium() {
  // A static local is initialised once even when threads race here; a failure is remembered and
  // makes later calls throw too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

namespace {

void read_random_source(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "random source");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void fill_random(std::span<unsigned char> out) {
  // Taken from a block read ahead per thread: a system call for every nonce would cost more
  // than sealing a small frame. Every byte is handed out once, then cleared.
  constexpr std::size_t block = 4096;
  thread_local std::array<unsigned char, block> ahead{};
  // Starting at `block` marks the reserve as empty, so a thread's first small request fills it.
  thread_local std::size_t used = block;
  if (out.size() > block) {
    read_random_source(out);
    return;
  }
  // A remainder too short for the request is overwritten, not joined to new bytes: 170 nonces of
  // 24 bytes use 4080 of 4096, and the 171st triggers a refill.
  if (block - used < out.size()) {
    read_random_source(ahead);
    used = 0;
  }
  std::copy_n(ahead.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
  sodium_memzero(ahead.data() + used, out.size());
  used += out.size();
}

std::optional<StoreError> unsealable(std::uint64_t record_size) {
  // Checking the cipher's limit first also keeps the sum below from wrapping around.
  if (record_size > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return StoreError::step("encrypt");
  }
  // The largest record that passes is 4294967295 - 16 = 4294967279 bytes.
  if (record_size + frame_tag_size > std::numeric_limits<std::uint32_t>::max()) {
    return StoreError::step("frame");
  }
  return std::nullopt;
}

Result<std::string, StoreError> seal_frame(const Key& key, std::string_view record) {
  Nonce nonce;
  fill_random(nonce);
  return seal_frame(key, nonce, record);
}

Result<std::string, StoreError> seal_frame(const Key& key, const Nonce& nonce,
                                           std::string_view record) {
  if (auto why = unsealable(record.size())) return Err{std::move(*why)};
  ensure_sodium();
  // A record of 100 bytes gives a sealed size of 116, which goes into the length field, and a
  // frame of 28 + 116 = 144 bytes.
  const std::size_t sealed_size = record.size() + frame_tag_size;
  std::string frame(frame_header_size + sealed_size, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
  write_frame_length(bytes, static_cast<std::uint32_t>(sealed_size));
  std::copy(nonce.begin(), nonce.end(), bytes + frame_length_size);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          bytes + frame_header_size, &written,
          reinterpret_cast<const unsigned char*>(record.data()), record.size(), nullptr, 0, nullptr,
          nonce.data(), key.data()) != 0 ||
      written != sealed_size) {
    return Err{StoreError::step("encrypt")};
  }
  return frame;
}

std::optional<std::string> open_sealed(const Key& key, const Nonce& nonce,
                                       std::string_view sealed) {
  // Anything shorter than a tag would make the subtraction below wrap to a huge size.
  if (sealed.size() < frame_tag_size) return std::nullopt;
  ensure_sodium();
  std::string record(sealed.size() - frame_tag_size, '\0');
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(record.data()), &opened, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0,
          nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  record.resize(opened);
  return record;
}

std::uint32_t read_frame_length(const unsigned char* bytes) {
  // Each byte is widened before its shift, so the top one cannot run into the sign bit of an int.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void write_frame_length(unsigned char* bytes, std::uint32_t length) {
  for (std::size_t i = 0; i < frame_length_size; ++i) {
    bytes[i] = static_cast<unsigned char>(length >> (8 * i));
  }
}

}  // namespace tarvo::capture
