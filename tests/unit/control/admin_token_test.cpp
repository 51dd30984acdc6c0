/*
 * Checks the comparison of a request's header with the configured admin token, and the equality
 * function for two texts. authorized is tested with near misses of the one accepted form, with no
 * token configured, and with a token that has white space of its own. constant_time_equal is
 * tested with texts that differ only in length or in a single bit.
 */
#include "control/admin_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::control {
namespace {

const std::optional<std::string> token = std::string("s3cret-token");

TEST(AdminToken, AcceptsOnlyTheExactBearerForm) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool accepted;
  };
  // The row with the NUL states its length of 20: 7 bytes for the scheme and space, 12 for the
  // token and 1 for the NUL, which would otherwise end the text.
  const Case cases[] = {
      {"exact", "Bearer s3cret-token", true},
      {"missing header", std::nullopt, false},
      {"empty header", "", false},
      {"scheme only", "Bearer ", false},
      {"scheme without space", "Bearers3cret-token", false},
      {"lower-case scheme", "bearer s3cret-token", false},
      {"upper-case scheme", "BEARER s3cret-token", false},
      {"two spaces", "Bearer  s3cret-token", false},
      {"tab instead of space", "Bearer\ts3cret-token", false},
      {"another scheme", "Basic s3cret-token", false},
      {"token without scheme", "s3cret-token", false},
      {"trailing extra character", "Bearer s3cret-token!", false},
      {"trailing space", "Bearer s3cret-token ", false},
      {"one character short", "Bearer s3cret-toke", false},
      {"wrong last byte", "Bearer s3cret-tokeN", false},
      {"wrong first byte", "Bearer S3cret-token", false},
      {"non-ASCII byte appended", "Bearer s3cret-token\xc3\xa9", false},
      {"non-ASCII byte inside", "Bearer s3cret\xe2\x80\x94token", false},
      {"control byte", std::string("Bearer s3cret-token\x01"), false},
      {"NUL byte", std::string("Bearer s3cret-token\0", 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> header;
    // A missing header stays an empty optional, distinct from a header with empty text. The view
    // points into the table row, which outlives the call.
    if (c.header) header = *c.header;
    EXPECT_EQ(authorized(header, token), c.accepted);
  }
}

TEST(AdminToken, NoConfiguredTokenRefusesEverything) {
  for (const char* header : {"Bearer ", "Bearer s3cret-token", "Bearer x"}) {
    SCOPED_TRACE(header);
    EXPECT_FALSE(authorized(std::string_view(header), std::nullopt));
    // An empty token counts as no token. Otherwise "Bearer " with nothing after it would match.
    EXPECT_FALSE(authorized(std::string_view(header), std::string()));
  }
  EXPECT_FALSE(authorized(std::nullopt, std::nullopt));
}

TEST(AdminToken, TokenIsNotTrimmed) {
  const std::optional<std::string> spaced = std::string(" padded\t");
  // The first space belongs to the scheme and the second to the token, so two spaces are right
  // here, though they are refused for the token above.
  EXPECT_TRUE(authorized(std::string_view("Bearer  padded\t"), spaced));
  EXPECT_FALSE(authorized(std::string_view("Bearer padded"), spaced));
}

TEST(ConstantTimeEqual, RejectsEveryOtherLengthAndEveryOneByteChange) {
  const std::string expected = "0123456789abcdef";
  EXPECT_TRUE(constant_time_equal(expected, expected));
  EXPECT_TRUE(constant_time_equal("", ""));
  // Every prefix and every extension: a shorter or longer text never matches, also when the
  // extra bytes are zero bytes (which a comparison padding with zeros could mistake).
  for (std::size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE(n);
    // Both argument orders are tried, as either side may be the shorter one. At n = 0 the shorter
    // text is empty.
    EXPECT_FALSE(constant_time_equal(expected.substr(0, n), expected));
    EXPECT_FALSE(constant_time_equal(expected, expected.substr(0, n)));
  }
  EXPECT_FALSE(constant_time_equal(expected + std::string(1, '\0'), expected));
  EXPECT_FALSE(constant_time_equal(expected, expected + std::string(3, '\0')));
  EXPECT_FALSE(constant_time_equal(std::string(1, '\0'), ""));
  // A change of any single bit of any byte is found.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = expected;
      // XOR with 1 << bit flips exactly one bit, which makes 128 different changes for the 16
      // bytes.
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      ASSERT_FALSE(constant_time_equal(changed, expected)) << i << ":" << bit;
    }
  }
}

}  // namespace
}  // namespace tarvo::control
