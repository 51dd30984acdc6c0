#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/limits.hpp"

namespace tarvo::http {
namespace {

constexpr std::size_t cap = 16 * 1024;

// Fills `n` bytes of the space offered and commits them, as a socket read would.
std::size_t read_into(boost::beast::flat_buffer& buffer, std::size_t n, char byte = 'x') {
  auto space = read_space(buffer, cap);
  const std::size_t got = std::min(n, space.size());
  std::memset(space.data(), byte, got);
  read_done(buffer, space.size(), got, cap);
  return space.size();
}

TEST(ReadBuffer, StartsSmallGrowsAfterAFullReadAndIsGivenBackWhenEmpty) {
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(read_into(buffer, 100), limits::read_buffer_first);  // a small first offer
  EXPECT_EQ(buffer.capacity(), limits::read_buffer_first);
  buffer.consume(buffer.size());
  EXPECT_EQ(read_into(buffer, 100), limits::read_buffer_first);  // a partial read: no growth

  buffer.consume(buffer.size());
  read_into(buffer, limits::read_buffer_first, 'a');  // the whole offer: grows to the cap
  EXPECT_GE(buffer.capacity(), cap);
  EXPECT_EQ(buffer.size(), limits::read_buffer_first);
  EXPECT_EQ(static_cast<const char*>(buffer.data().data())[0], 'a');  // kept through the growth
  EXPECT_EQ(read_into(buffer, 10), cap - limits::read_buffer_first);  // never past the cap

  release_if_empty(buffer);  // bytes still buffered: kept
  EXPECT_EQ(buffer.size(), limits::read_buffer_first + 10);
  buffer.consume(buffer.size());
  release_if_empty(buffer);
  EXPECT_EQ(buffer.capacity(), 0U);
  EXPECT_EQ(read_into(buffer, 1), limits::read_buffer_first);  // back to the first size
}

}  // namespace
}  // namespace tarvo::http
