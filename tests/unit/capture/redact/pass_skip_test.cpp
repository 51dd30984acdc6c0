// Redaction looks over a text once to skip the passes that cannot match it. These tests hold
// `redact` and `redact_changed` to running every pass on every text, over texts where that look
// could go wrong: literals and near misses at every offset around its 16-byte steps and in its
// byte-by-byte tail, next to multi-byte characters and to bytes that are not UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "capture/redact/redact.hpp"

namespace tarvo::capture {
namespace {

// What redaction gives when no pass is skipped.
Redacted every_pass(std::string_view text) {
  Redacted r{well_formed_utf8(text), {}};
  for (Kind kind : pass_order) {
    auto n = redact_pass(kind, r.text, r.report);
    EXPECT_TRUE(n.ok());
  }
  return r;
}

void expect_as_every_pass(const std::string& text) {
  const Redacted want = every_pass(text);
  auto got = redact(text);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->text, want.text);
  EXPECT_EQ(got->report, want.report);

  auto changed = redact_changed(text);
  ASSERT_TRUE(changed.ok());
  if (want.text == text && want.report.counts.empty()) {
    EXPECT_FALSE(changed->has_value());
  } else {
    ASSERT_TRUE(changed->has_value());
    EXPECT_EQ((*changed)->text, want.text);
    EXPECT_EQ((*changed)->report, want.report);
  }
}

// Each piece goes at every offset from 0 to 40 into fillers of several kinds, and at the end of
// texts of every length up to 40.
TEST(PassSkip, SameAsEveryPassWherePiecesFallAnywhere) {
  const std::vector<std::string> pieces = {
      // whole literals and secrets
      "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
      "sk-abcdefghijklmnopqrstu",
      "sk_live_abcdefghijklmnopqr",
      "xoxb-1234567890abc",
      "ghp_abcdefghijklmnopqrstuvwx",
      "gho_abcdefghijklmnopqrstuvwx",
      "ghr_abcdefghijklmnopqrstuvwx",
      "AKIAABCDEFGHIJKLMNOP",
      "AIzaabcdefghijklmnopqrstuvwx",
      // near misses
      "-----BEGIN",
      "----BEGIN PRIVATE KEY-----",
      "ey",
      "eyj",
      "sk",
      "sk_live",
      "xo",
      "gh_",
      "ghx_abcdefghijklmnopqrstuvwx",
      "ghp",
      "AKI",
      "AIz",
      "A",
      // what the digit and character counts decide on
      "4111 1111 1111 1111",
      "411111111111",
      "(555) 123-4567",
      "123-45-6789",
      "10.0.0.1",
      "a@b.cc",
      "1.2.3",
      "@.",
      "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669",
      // bytes that are not UTF-8, alone and inside a literal
      "\xff",
      "sk-\xff" "abcdefghijklmnopqrstu",
      "\xe2\x82" "AKIAABCDEFGHIJKLMNOP",
  };
  const std::vector<std::string> fillers = {"x", " ", "\u00e9", "9", "-", "s", "\xc3"};
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece);
    for (const auto& filler : fillers) {
      SCOPED_TRACE("filler " + filler);
      for (std::size_t offset = 0; offset <= 40; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        std::string before;
        while (before.size() < offset) before += filler;
        expect_as_every_pass(before + piece + before);
        expect_as_every_pass(before + piece);
        expect_as_every_pass(piece + before);
      }
    }
  }
}

// Literals split over the boundary of two 16-byte steps, and pieces that only together reach
// the counts a pattern needs.
TEST(PassSkip, SameAsEveryPassOnCombinations) {
  const std::vector<std::string> texts = {
      std::string(15, 'a') + "sk-abcdefghijklmnopqrstu",
      std::string(16, 'a') + "eyJa.eyJb.c",
      std::string(14, 'a') + "-----BEGIN RSA PRIVATE KEY-----x-----END RSA PRIVATE KEY-----",
      std::string(31, 'a') + "AIzaabcdefghijklmnopqrstuvwx",
      "123456 7890123 " + std::string(20, 'a') + "4111111111111111",
      "123-45-" + std::string(16, ' ') + "6789 123-45-6789",
      "1.1.1." + std::string(30, 'z') + "1 1.1.1.1",
      "a@" + std::string(17, 'b') + ".cc",
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9alice@example.com\u00e9",
      "\u4e2d\u6587 4111 1111 1111 1111 \U0001F600 (555) 123-4567 \xff\xfe",
      "",
      "s",
      "\xff",
      // longer than the 255 steps after which the per-lane counts are summed
      std::string(4090, 'x') + " 4111 1111 1111 1111",
      std::string(8200, '.') + "10.0.0.1",
      std::string(5000, '7') + " (555) 123-4567",
      "4111 1111 1111 1111 " + std::string(4100, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    expect_as_every_pass(text);
  }
}

}  // namespace
}  // namespace tarvo::capture
