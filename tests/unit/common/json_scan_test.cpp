// The one-pass scanner against the JSON library: the same verdict and the same strings, with
// the byte that ends a plain run of a string at every place in and around the words the scan
// reads at once (sixteen bytes, then eight).

#include "common/json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::json {
namespace {

// Keeps the decoded text of every string value.
struct Strings {
  std::string all;
  void value(Kind kind, const Scalar& scalar) {
    if (kind != Kind::string) return;
    all += scalar.escaped ? decode_string(scalar.body) : std::string(scalar.body);
    all += '|';
  }
  void key(std::string_view) {}
  void close() {}
};

// The library's reading of the same text: nothing when it refuses it.
std::optional<std::string> library_strings(const std::string& text) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  const nlohmann::json document = nlohmann::json::parse(text);
  std::string all;
  for (const auto& member : document) {
    if (member.is_string()) all += member.get<std::string>() + '|';
  }
  return all;
}

TEST(ObjectScanner, StringsAgreeWithTheLibraryWhereverARunEnds) {
  struct Stop {
    const char* name;
    std::string bytes;
  };
  const Stop stops[] = {
      {"an escaped quote", "\\\""},
      {"a backslash escape", "\\n"},
      {"a unicode escape", "\\u00e9"},
      {"a raw control byte", "\x01"},
      {"a raw tab", "\t"},
      {"two-byte UTF-8", "\xC3\xA9"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80"},
      {"a byte 0xFF", "\xFF"},
      {"a lone continuation byte", "\x80"},
      {"a DEL (plain)", "\x7F"},
      {"a space and a tilde (plain)", " ~"},
  };
  for (const auto& stop : stops) {
    for (std::size_t before = 0; before <= 34; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 15, 16, 17}) {
        const std::string text = "{\"k\":\"" + std::string(before, 'a') + stop.bytes +
                                 std::string(after, 'b') + "\",\"z\":\"" +
                                 std::string(before + after, 'c') + "\"}";
        SCOPED_TRACE(std::string(stop.name) + ", " + std::to_string(before) + " before, " +
                     std::to_string(after) + " after");
        Strings seen;
        const bool ok = scan_object(text, seen);
        const auto expected = library_strings(text);
        ASSERT_EQ(ok, expected.has_value());
        if (ok) EXPECT_EQ(seen.all, *expected);
      }
    }
  }
}

TEST(ObjectScanner, AStringCutShortIsNotJson) {
  for (std::size_t length = 0; length <= 36; ++length) {
    SCOPED_TRACE(length);
    const std::string text = "{\"k\":\"" + std::string(length, 'a');
    Strings seen;
    EXPECT_FALSE(scan_object(text, seen));
  }
}

// Containers that alternate objects and arrays, nested `depth` levels below the top object; with
// `swapped`, the closer of that level (counted from the top) is the other kind of bracket.
std::string nested(std::size_t depth, std::size_t swapped) {
  std::string opening = "{\"k\":";
  std::string closing = "}";
  for (std::size_t level = 1; level <= depth; ++level) {
    const bool object = level % 2 == 0;
    opening += object ? "{\"k\":" : "[";
    char closer = object ? '}' : ']';
    if (level == swapped) closer = object ? ']' : '}';
    closing.insert(closing.begin(), closer);
  }
  return opening + "1" + closing;
}

TEST(ObjectScanner, BracketsMatchAtEveryDepth) {
  for (std::size_t depth = 1; depth <= 70; ++depth) {
    for (std::size_t swapped : {std::size_t{0}, depth, depth / 2 + 1}) {
      const std::string text = nested(depth, swapped);
      SCOPED_TRACE(std::to_string(depth) + " levels, level " + std::to_string(swapped) +
                   " closed by the other bracket");
      Strings seen;
      EXPECT_EQ(scan_object(text, seen), nlohmann::json::accept(text));
    }
  }
}

}  // namespace
}  // namespace tarvo::json
