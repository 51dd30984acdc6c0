#include "control/admin_token.hpp"

#include <algorithm>
#include <cstddef>

namespace tarvo::control {
namespace {

constexpr std::string_view scheme = "Bearer ";

bool printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

}  // namespace

bool constant_time_equal(std::string_view presented, std::string_view expected) {
  // Walk the longer of the two so that every byte is looked at whatever the lengths; a byte
  // past the end of the shorter side compares as 0, and the length difference is folded in.
  const std::size_t n = std::max(presented.size(), expected.size());
  volatile unsigned difference = presented.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0U;
    const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0U;
    difference = difference | (a ^ b);
  }
  return difference == 0;
}

bool authorized(std::optional<std::string_view> authorization,
                const std::optional<std::string>& admin_token) {
  if (!admin_token || admin_token->empty() || !authorization) return false;
  if (!printable(*authorization) || authorization->size() < scheme.size() ||
      authorization->substr(0, scheme.size()) != scheme) {
    return false;
  }
  return constant_time_equal(authorization->substr(scheme.size()), *admin_token);
}

}  // namespace tarvo::control
