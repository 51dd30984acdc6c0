/*
 * Pins the byte format of a sealed frame by comparing it with libsodium called directly.
 * sodium_open is a second, independent decoder, so a mistake shared by seal_frame and open_sealed
 * would still show. The rest covers fresh nonces, the size limits checked before sealing and the
 * byte order of the length field.
 */
#include "capture/store/frame.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace tarvo::capture {
namespace {

using testing::test_key;

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Opens a frame with libsodium alone, as any reader holding the key would.
std::optional<std::string> sodium_open(const std::string& frame, const Key& key) {
  // Anything shorter than the overhead cannot hold a header and a tag, and without this check the
  // unsigned subtraction below would wrap to a huge size.
  if (frame.size() < frame_overhead) return std::nullopt;
  std::string record(frame.size() - frame_overhead, '\0');
  unsigned long long len = 0;
  // The ciphertext, tag included, starts after the 28-byte header, and the nonce after the 4-byte
  // length. No additional data is passed, so the length field is not covered by the tag.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(record.data()), &len, nullptr,
          bytes_of(frame) + frame_header_size, frame.size() - frame_header_size, nullptr, 0,
          bytes_of(frame) + frame_length_size, key.data()) != 0) {
    return std::nullopt;
  }
  record.resize(len);
  return record;
}

TEST(Frame, LayoutIsLengthNonceThenSealedRecord) {
  ASSERT_GE(sodium_init(), 0);
  const Key key = test_key(3);
  for (const std::string& record :
       {std::string(), std::string("{\"a\":1}"), std::string(5000, 'r')}) {
    SCOPED_TRACE(record.size());
    auto frame = seal_frame(key, record);
    ASSERT_TRUE(frame.ok());
    ASSERT_EQ(frame->size(), record.size() + 44);
    // The length field counts the ciphertext and its 16-byte tag, not the nonce. For 5000 bytes it
    // holds 5016, or 0x1398, stored as 98 13 00 00.
    const std::uint64_t sealed = record.size() + 16;
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), sealed & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[1]), (sealed >> 8) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[2]), (sealed >> 16) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[3]), (sealed >> 24) & 0xFF);
    EXPECT_EQ(sodium_open(*frame, key), record);
  }
}

TEST(Frame, MatchesLibsodiumSealUnderAChosenNonce) {
  ASSERT_GE(sodium_init(), 0);
  const Key key = test_key(9);
  Nonce nonce;
  // A fixed nonce (200, 199, down to 177) makes the frame repeatable, so it can be compared byte
  // for byte with libsodium's own output.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(200 - i);
  const std::string record = "{\"request_id\":\"r\"}";
  auto frame = seal_frame(key, nonce, record);
  ASSERT_TRUE(frame.ok());

  std::string expected(record.size() + 16, '\0');
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                reinterpret_cast<unsigned char*>(expected.data()), &len, bytes_of(record),
                record.size(), nullptr, 0, nullptr, nonce.data(), key.data()),
            0);
  EXPECT_EQ(frame->substr(4, 24), std::string(nonce.begin(), nonce.end()));
  EXPECT_EQ(frame->substr(28), expected);
}

TEST(Frame, OpensOnlyUnderItsOwnKeyAndUnchangedBytes) {
  ASSERT_GE(sodium_init(), 0);
  const Key key = test_key(1);
  auto frame = seal_frame(key, "{\"response\":\"hello\"}");
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(sodium_open(*frame, key));

  Key other = key;
  other[31] ^= 1;
  EXPECT_FALSE(sodium_open(*frame, other));

  // Every single bit of the nonce, the ciphertext and the tag matters.
  for (std::size_t bit = frame_length_size * 8; bit < frame->size() * 8; ++bit) {
    // Bits 0 to 31 are left out because they are the length field, which sodium_open does not
    // read. The frame is 64 bytes, so bits 32 to 511 are tried one at a time.
    std::string changed = *frame;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_FALSE(sodium_open(changed, key)) << "bit " << bit;
  }
}

TEST(Frame, OpenSealedAgreesWithLibsodium) {
  const Key key = test_key(4);
  const std::string record = "{\"messages\":[]}";
  auto frame = seal_frame(key, record);
  ASSERT_TRUE(frame.ok());
  Nonce nonce;
  std::copy_n(frame->begin() + 4, nonce.size(), nonce.begin());
  const std::string sealed = frame->substr(28);
  EXPECT_EQ(open_sealed(key, nonce, sealed), record);
  EXPECT_FALSE(open_sealed(test_key(5), nonce, sealed));
  nonce[0] ^= 0x80;
  EXPECT_FALSE(open_sealed(key, nonce, sealed));
  EXPECT_FALSE(open_sealed(key, nonce, sealed.substr(0, 15)));  // shorter than a tag
}

// Equal ciphertext would show that two records are the same, and a nonce used twice under one key
// breaks the cipher's secrecy.
TEST(Frame, SameRecordTwiceGivesFreshNonceAndCiphertext) {
  const Key key = test_key(2);
  const std::string record = "{\"response\":\"same\"}";
  auto a = seal_frame(key, record);
  auto b = seal_frame(key, record);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->substr(4, 24), b->substr(4, 24));
  EXPECT_NE(a->substr(28), b->substr(28));
}

TEST(Frame, SizesBeyondTheFormatAreRefusedBeforeSealing) {
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t cipher_max = crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX;
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* message;  // nullptr: framable
  };
  // unsealable sees only a size, so limits near 4 GiB are tested without allocating. The tag
  // counts towards the u32 field: 4294967295 - 16 still fits, one more does not. The cipher limit
  // takes precedence, so only a size above it says encrypt; the limit itself passes the cipher and
  // fails the frame.
  const std::vector<Case> cases = {
      {"empty", 0, nullptr},
      {"largest framable", u32_max - 16, nullptr},
      {"one byte too long for u32", u32_max - 15,
       "frame failed \u2014 the log may be truncated or the key wrong"},
      {"at the cipher limit", cipher_max,
       "frame failed \u2014 the log may be truncated or the key wrong"},
      {"beyond the cipher limit", cipher_max + 1,
       "encrypt failed \u2014 the log may be truncated or the key wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto why = unsealable(c.size);
    if (c.message == nullptr) {
      EXPECT_FALSE(why);
    } else {
      ASSERT_TRUE(why);
      EXPECT_EQ(why->message(), c.message);
    }
  }
}

TEST(Frame, LengthFieldIsLittleEndian) {
  // 0x01020304 must be stored as 04 03 02 01. The values with the top bit set catch a read that
  // goes through a signed type.
  for (std::uint32_t value : {0U, 1U, 0x01020304U, 0xFFFFFFFFU, 0x80000000U}) {
    SCOPED_TRACE(value);
    unsigned char bytes[4];
    write_frame_length(bytes, value);
    EXPECT_EQ(bytes[0], value & 0xFF);
    EXPECT_EQ(bytes[3], value >> 24);
    EXPECT_EQ(read_frame_length(bytes), value);
  }
}

}  // namespace
}  // namespace tarvo::capture
