// The hand-written JSON string writer against the JSON library's own writer, over every ASCII
// byte at every offset around the writer's 16-byte steps, multi-byte text, and bytes that are
// not UTF-8 (which the library refuses and the writer reports).

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

std::optional<std::string> library_writes(const std::string& text) {
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

void expect_as_library(const std::string& text) {
  const std::optional<std::string> want = library_writes(text);
  std::string out = "prefix";
  const bool ok = append_json_string_checked(out, text);
  ASSERT_EQ(ok, want.has_value());
  if (ok) {
    EXPECT_EQ(out, "prefix" + *want);
  }
}

TEST(JsonText, StringsAsTheLibraryWritesThem) {
  std::vector<std::string> pieces;
  for (int c = 0; c < 0x80; ++c) pieces.emplace_back(1, static_cast<char>(c));
  for (const char* multi : {"\u00e9", "\u4e2d", "\U0001F600", "\xff", "\xc3", "\xed\xa0\x80",
                            "\xe2\x82", "\xc0\xaf"}) {
    pieces.emplace_back(multi);
  }
  const std::vector<std::string> fillers = {"a", "\u00e9", "\\"};
  for (const auto& piece : pieces) {
    SCOPED_TRACE(testing::PrintToString(piece));
    for (const auto& filler : fillers) {
      for (std::size_t offset = 0; offset <= 40; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        std::string around;
        for (std::size_t i = 0; i < offset; ++i) around += filler;
        expect_as_library(around + piece + around);
        expect_as_library(around + piece);
      }
    }
  }
  expect_as_library("");
  expect_as_library(std::string(100, 'x') + "\n" + std::string(100, '"'));
}

}  // namespace
}  // namespace tarvo
