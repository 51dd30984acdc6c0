// What the etcd store does without an etcd: bytes in base64 as the JSON API writes them, and an
// endpoint that does not answer.
#include "state/etcd_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/programs.hpp"

namespace tarvo::state {
namespace {

TEST(EtcdBase64, RoundTripsAnyBytesAndRefusesWhatIsNotBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"/tarvo/phase/default", "L3RhcnZvL3BoYXNlL2RlZmF1bHQ="},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  EXPECT_FALSE(base64_decode("Zg=").has_value());
  EXPECT_FALSE(base64_decode("Z!==").has_value());
}

TEST(EtcdStore, AnEndpointThatDoesNotAnswerIsAFailureNamingIt) {
  const std::uint16_t port = test::free_port();  // nothing listens there
  auto store = EtcdStore::create({{"127.0.0.1", port}}, "/t");
  ASSERT_TRUE(store.ok()) << store.error().reason;
  EXPECT_EQ((*store)->where(), "etcd://127.0.0.1:" + std::to_string(port) + "/t");
  auto read = (*store)->read(0);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().reason.find("did not answer"), std::string::npos) << read.error().reason;
}

}  // namespace
}  // namespace tarvo::state
