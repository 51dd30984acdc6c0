// The production patterns are rewritten to stay linear (possessive runs, (*SKIP), (*COMMIT),
// boundaries specialised to the character next to them). These tests hold them to the matches
// of the plain forms on crafted and on generated texts.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/redact_crafted.hpp"
#include "support/redact_reference.hpp"
#include "capture/redact/redact.hpp"

namespace tarvo::capture {
namespace {

std::vector<reference::Span> production_matches(Kind kind, std::string_view text) {
  std::vector<reference::Span> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto found = patterns()[kind].find(text, from);
    if (!found.ok() || !found->has_value()) break;
    out.push_back({(*found)->begin, (*found)->end});
    from = (*found)->end;
  }
  return out;
}

const reference::Matcher& plain() {
  static const reference::Matcher m;
  return m;
}

// Same matches for every kind, and the same redaction of the whole text.
void expect_equivalent(const std::string& text) {
  for (std::size_t k = 0; k < kind_count; ++k) {
    const auto kind = static_cast<Kind>(k);
    SCOPED_TRACE(std::string(kind_name(kind)));
    EXPECT_EQ(production_matches(kind, text), plain().matches(kind, text));
  }
  auto got = redact(text);
  ASSERT_TRUE(got.ok());
  auto want = plain().redact(text);
  EXPECT_EQ(got->text, want.text);
  EXPECT_EQ(got->report, want.report);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Texts aimed at each rewrite: runs that a possessive quantifier must not shorten, runs that
// (*SKIP) jumps over, begin boundaries without an end for (*COMMIT), and boundaries next to
// every kind of neighbour.
TEST(PatternEquivalence, CraftedTexts) {
  const std::vector<std::string> texts = {
      repeat("a.", 200) + "@example.com",
      repeat("a.", 200) + "@" + repeat("b.", 100) + "c",
      repeat("x@", 100) + "y.zz",
      repeat("a@b.", 50) + "cc",
      "-a@b.cc _a@b.cc %a@b.cc \u00e9%a@b.cc a@b.cc_ a@b.cc\u0301",
      repeat("eyJ-", 100) + "eyJa.eyJb.c",
      repeat("eyJa.", 60) + "eyJ",
      "eyJa.eyJb.c- eyJa.eyJb.c-- eyJa.eyJb.c\u00e9 eyJa.eyJb.-x",
      repeat("sk-", 60) + "abcdefghijklmnopqrstuvwxyz",
      "sk-" + repeat("-", 40) + " sk-" + repeat("a", 30) + "\u00e9 sk-" + repeat("ab-", 10) +
          "\u00e9",
      "sk_live_" + repeat("a", 30) + "_ ghp_" + repeat("Z", 25) + "\u0301 xoxb-" + repeat("-", 12),
      "AKIA" + repeat("A", 16) + " AKIA" + repeat("A", 15) + "a AIza" + repeat("_-", 15) + ".",
      repeat("-----BEGIN PRIVATE KEY-----", 30) + "x",
      repeat("-----BEGIN PRIVATE KEY-----a", 5) + "-----END PRIVATE KEY-----" +
          repeat("-----END PRIVATE KEY-----", 3),
      "-----BEGIN " + repeat("A ", 50) + "PRIVATE KEY----- -----END PRIVATE KEY-----",
      "-----BEGIN  PRIVATE KEY-----x-----END PRIVATE KEYS-----" + repeat("-", 30),
      repeat("1 ", 40) + repeat("2-", 30) + repeat("3", 25),
      "4111 1111 1111 1111 2222 3333 4111-1111-1111-1111- 4111111111111111\u0663",
      repeat("1.", 60) + "1",
      repeat("123.", 20) + "\u0661\u0662.\u0663.\u0664.\u0665",
      "+1 (555) 123-4567 +12 555.123.4567 +123-555-123-4567 (555 123 4567 555) 123 4567",
      repeat("555-123-4567", 10),
      "123-45-6789 123-45-67890 \u00e9123-45-6789 123-45-6789\u200d 123-45-6789\u00b2",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    expect_equivalent(text);
  }
}

// The benchmark's worst cases: same matches as the plain forms on a small scale, and a clean
// run on a larger one (their timing at 4 MiB is the benchmark's business).
TEST(PatternEquivalence, CraftedWorstCases) {
  for (const auto& c : crafted::texts(600)) {
    SCOPED_TRACE(c.name);
    expect_equivalent(c.text);
  }
  for (const auto& c : crafted::texts(64 * 1024)) {
    SCOPED_TRACE(c.name);
    auto r = redact(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

// Random texts built from pieces that the patterns care about.
TEST(PatternEquivalence, GeneratedTexts) {
  const std::vector<std::string> pieces = {
      "a",           "Z",
      "x",           "e",
      "eyJ",         "sk-",
      "sk_live_",    "xoxb-",
      "ghp_",        "AKIA",
      "AIza",        "@",
      ".",           "-",
      "_",           "%",
      "+",           " ",
      "\n",          "(",
      ")",           "0",
      "1",           "4",
      "5",           "9",
      "123",         "4111",
      "\u00e9",      "\u0301",
      "\u0663",      "\u00b2",
      "\u200d",      "<",
      "-----BEGIN ", "-----END ",
      "RSA ",        "PRIVATE KEY-----",
      "com",         "AB",
      "1111 ",
  };
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 60);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    SCOPED_TRACE(text);
    expect_equivalent(text);
    if (HasFailure()) break;
  }
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The digit-led patterns first look ahead for a digit by its UTF-8 lead byte (so that PCRE2 can
// skip ahead), then match \d: every code point that \d accepts must get through that filter.
TEST(PatternEquivalence, EveryDecimalDigitCanStartAMatch) {
  int err = 0;
  PCRE2_SIZE off = 0;
  const std::string_view digit = "\\d";
  pcre2_code* d = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(digit.data()), digit.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &off, nullptr);
  ASSERT_NE(d, nullptr);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  std::size_t digits = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string ch = utf8_of(c);
    if (pcre2_match(d, reinterpret_cast<PCRE2_SPTR>(ch.data()), ch.size(), 0, 0, md, nullptr) < 0) {
      continue;
    }
    ++digits;
    auto r = [&](std::string_view piece, std::size_t n) {
      std::string out;
      for (std::size_t i = 0; i < n; ++i) out += piece;
      return out;
    };
    const std::vector<std::pair<Kind, std::string>> texts = {
        {Kind::ssn, r(ch, 3) + "-" + r(ch, 2) + "-" + r(ch, 4)},
        {Kind::ip_address, ch + "." + ch + "." + ch + "." + ch},
        {Kind::card_number, r(ch, 16)},
        {Kind::phone, r(ch, 3) + " " + r(ch, 3) + " " + r(ch, 4)},
    };
    for (const auto& [kind, text] : texts) {
      auto found = patterns()[kind].find(text, 0);
      ASSERT_TRUE(found.ok() && found->has_value())
          << kind_name(kind) << " misses U+" << std::hex << static_cast<std::uint32_t>(c);
      EXPECT_EQ((*found)->end - (*found)->begin, text.size());
    }
  }
  pcre2_match_data_free(md);
  pcre2_code_free(d);
  EXPECT_GT(digits, 600u);  // Unicode 14 has 650 decimal digits
}

}  // namespace
}  // namespace tarvo::capture
