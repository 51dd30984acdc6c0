#include "capture/redact/redact.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.hpp"

namespace tarvo::capture {
namespace {

using Counts = std::map<Kind, std::uint64_t>;

struct Case {
  const char* name;
  std::string input;
  std::string expected;
  Counts counts;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = redact(c.input);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text, c.expected);
    EXPECT_EQ(r->report.counts, c.counts);
  }
}

const std::string pem_body =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
    "sk-abcdefghijklmnopqrstu alice@example.com 4111 1111 1111 1111\n"
    "123-45-6789 10.0.0.1 (555) 123-4567 AKIAABCDEFGHIJKLMNOP\n";

TEST(Redact, EmptyTextComesBackEmpty) {
  auto r = redact("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->report.counts.empty());
  EXPECT_EQ(r->report.total(), 0u);
}

TEST(Redact, Emails) {
  run_cases({
      {"two in one sentence",
       "mail alice@example.com or bob.smith+tag@mail.example.org today",
       "mail <EMAIL> or <EMAIL> today",
       {{Kind::email, 2}}},
      {"one-letter top-level domain", "alice@example.c", "alice@example.c", {}},
      {"digit after the domain", "alice@example.com9", "alice@example.com9", {}},
      {"domain stops at the last dot that works", "a@b.cc-dd", "<EMAIL>-dd", {{Kind::email, 1}}},
      {"local part begins with a dot after a word character",
       "\u00e9.y@example.com",
       "\u00e9<EMAIL>",
       {{Kind::email, 1}}},
      {"a dot after a space is left out", "x .y@example.com", "x .<EMAIL>", {{Kind::email, 1}}},
      {"letter with accent glued before", "\u00e9alice@example.com", "\u00e9alice@example.com", {}},
      {"combining mark glued after", "alice@example.com\u0301", "alice@example.com\u0301", {}},
      {"no at sign", "alice.example.com", "alice.example.com", {}},
  });
}

TEST(Redact, CardNumbers) {
  run_cases({
      {"passes Luhn, groups of four",
       "card 4111 1111 1111 1111 ok",
       "card <CARD>ok",
       {{Kind::card_number, 1}}},
      {"fails Luhn", "card 4111 1111 1111 1112 ok", "card 4111 1111 1111 1112 ok", {}},
      {"hyphens", "4111-1111-1111-1111", "<CARD>", {{Kind::card_number, 1}}},
      {"no separators", "4012888888881881", "<CARD>", {{Kind::card_number, 1}}},
      {"fifteen digits", "3782 822463 10005", "<CARD>", {{Kind::card_number, 1}}},
      {"twelve digits", "4111 1111 1111", "4111 1111 1111", {}},
      {"twenty digits in one run", "41111111111111111111", "41111111111111111111", {}},
      {"letter glued before", "x4111111111111111", "x4111111111111111", {}},
      {"swallows one trailing separator",
       "4111 1111 1111 1111 now",
       "<CARD>now",
       {{Kind::card_number, 1}}},
      {"greedy: a following number joins the match and spoils the sum",
       "4111 1111 1111 1111 10.0.0.1",
       "4111 1111 1111 1111 <IP>",
       {{Kind::ip_address, 1}}},
      {"a failing match is skipped, the next one is still checked",
       "4111111111111112 4111111111111111",
       "4111111111111112 <CARD>",
       {{Kind::card_number, 1}}},
      {"Arabic-Indic digits are not card digits",
       "\u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 "
       "\u0661\u0661\u0661\u0661",
       "\u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 "
       "\u0661\u0661\u0661\u0661",
       {}},
      {"an Arabic-Indic digit rides along in a valid card",
       "4111 1111 1111 1111 \u0663",
       "<CARD>",
       {{Kind::card_number, 1}}},
  });
}

TEST(Redact, SocialSecurityNumbers) {
  run_cases({
      {"plain, not counted as a phone", "ssn 123-45-6789.", "ssn <SSN>.", {{Kind::ssn, 1}}},
      {"extra digit", "123-45-67890", "123-45-67890", {}},
      {"letter glued before", "a123-45-6789", "a123-45-6789", {}},
      {"\u00e9 glued before", "\u00e9123-45-6789", "\u00e9123-45-6789", {}},
      {"Arabic-Indic digits",
       "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669",
       "<SSN>",
       {{Kind::ssn, 1}}},
  });
}

TEST(Redact, PhoneNumbers) {
  run_cases({
      {"country code", "call +1 555-123-4567.", "call <PHONE>.", {{Kind::phone, 1}}},
      {"area code in brackets", "(555) 123-4567", "<PHONE>", {{Kind::phone, 1}}},
      {"dots", "555.123.4567", "<PHONE>", {{Kind::phone, 1}}},
      {"no boundary at the start", "x555-123-4567", "x<PHONE>", {{Kind::phone, 1}}},
      {"no separator after the area code", "(555)123-4567", "(555)123-4567", {}},
      {"digit glued after", "555-123-45678", "555-123-45678", {}},
  });
}

TEST(Redact, Secrets) {
  run_cases({
      {"OpenAI", "key sk-abcdefghijklmnop_-12 end", "key <SECRET> end", {{Kind::secret, 1}}},
      {"OpenAI body too short", "sk-abcdefghijklmno", "sk-abcdefghijklmno", {}},
      {"OpenAI ending in a hyphen before a space",
       "sk-abcdefghijklmnop- x",
       "<SECRET>- x",
       {{Kind::secret, 1}}},
      {"Stripe", "sk_live_0123456789abcdefXYZ", "<SECRET>", {{Kind::secret, 1}}},
      {"Stripe body with an underscore",
       "sk_live_0123456789abcdef_x",
       "sk_live_0123456789abcdef_x",
       {}},
      {"Slack b", "xoxb-1234567890-abc", "<SECRET>", {{Kind::secret, 1}}},
      {"Slack a", "xoxa-1234567890", "<SECRET>", {{Kind::secret, 1}}},
      {"Slack p", "xoxp-1234567890", "<SECRET>", {{Kind::secret, 1}}},
      {"Slack r", "xoxr-1234567890", "<SECRET>", {{Kind::secret, 1}}},
      {"Slack s", "xoxs-1234567890", "<SECRET>", {{Kind::secret, 1}}},
      {"Slack other letter", "xoxc-1234567890", "xoxc-1234567890", {}},
      {"GitHub p", "ghp_abcdefghijABCDEFGHIJ", "<SECRET>", {{Kind::secret, 1}}},
      {"GitHub o", "gho_abcdefghijABCDEFGHIJ", "<SECRET>", {{Kind::secret, 1}}},
      {"GitHub u", "ghu_abcdefghijABCDEFGHIJ", "<SECRET>", {{Kind::secret, 1}}},
      {"GitHub s", "ghs_abcdefghijABCDEFGHIJ", "<SECRET>", {{Kind::secret, 1}}},
      {"GitHub r", "ghr_abcdefghijABCDEFGHIJ", "<SECRET>", {{Kind::secret, 1}}},
      {"GitHub other letter", "ghx_abcdefghijABCDEFGHIJ", "ghx_abcdefghijABCDEFGHIJ", {}},
      {"AWS", "id AKIAIOSFODNN7EXAMPLE.", "id <SECRET>.", {{Kind::secret, 1}}},
      {"AWS with seventeen characters", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX", {}},
      {"AWS with a lower-case letter", "AKIAIOSFODNN7EXAMPLe", "AKIAIOSFODNN7EXAMPLe", {}},
      {"Google", "AIzaSyA-1234567890abcdefgh", "<SECRET>", {{Kind::secret, 1}}},
      {"prefix glued to a word", "xsk-abcdefghijklmnopq", "xsk-abcdefghijklmnopq", {}},
  });
}

TEST(Redact, JsonWebTokens) {
  run_cases({
      {"counted only as jwt",
       "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9P "
       "done",
       "Bearer <JWT> done",
       {{Kind::jwt, 1}}},
      {"second segment must start like JSON too", "eyJhbGci.abc.def", "eyJhbGci.abc.def", {}},
      {"a secret inside a token is part of the token",
       "eyJsk-abcdefghijklmnopqr.eyJ0.sig",
       "<JWT>",
       {{Kind::jwt, 1}}},
  });
}

TEST(Redact, IpAddresses) {
  run_cases({
      {"dotted quad", "host 192.168.0.1:80", "host <IP>:80", {{Kind::ip_address, 1}}},
      {"no range limit", "999.999.999.999", "<IP>", {{Kind::ip_address, 1}}},
      {"three parts", "1.2.3", "1.2.3", {}},
      {"five parts", "1.2.3.4.5", "<IP>.5", {{Kind::ip_address, 1}}},
      {"four digits in a part", "1234.1.1.1", "1234.1.1.1", {}},
      {"\u00e9 glued after", "1.2.3.4\u00e9", "1.2.3.4\u00e9", {}},
      {"combining mark after", "1.2.3.4\u0301", "1.2.3.4\u0301", {}},
      {"zero-width joiner after", "1.2.3.4\u200d", "1.2.3.4\u200d", {}},
      {"superscript two is not a word character",
       "1.2.3.4\u00b2",
       "<IP>\u00b2",
       {{Kind::ip_address, 1}}},
      {"Arabic-Indic digits", "\u0661.\u0662.\u0663.\u0664", "<IP>", {{Kind::ip_address, 1}}},
  });
}

TEST(Redact, PrivateKeys) {
  run_cases({
      {"nothing inside a key block counts as anything else",
       "key:\n-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY-----\nok",
       "key:\n<PRIVATE_KEY>\nok",
       {{Kind::private_key, 1}}},
      {"two blocks, each up to its own end",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\nbetween\n"
       "-----BEGIN EC PRIVATE KEY-----\nBBBB\n-----END EC PRIVATE KEY-----",
       "<PRIVATE_KEY>\nbetween\n<PRIVATE_KEY>",
       {{Kind::private_key, 2}}},
      {"labels may differ and sit inline",
       "x -----BEGIN OPENSSH PRIVATE KEY-----AB-----END ENCRYPTED PRIVATE KEY----- y",
       "x <PRIVATE_KEY> y",
       {{Kind::private_key, 1}}},
      {"begin without end",
       "-----BEGIN PRIVATE KEY-----\nAAAA 10.0.0.1",
       "-----BEGIN PRIVATE KEY-----\nAAAA <IP>",
       {{Kind::ip_address, 1}}},
      {"public keys stay",
       "-----BEGIN PUBLIC KEY-----\nAA\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nAA\n-----END PUBLIC KEY-----",
       {}},
      {"lower-case label",
       "-----BEGIN rsa PRIVATE KEY-----A-----END PRIVATE KEY-----",
       "-----BEGIN rsa PRIVATE KEY-----A-----END PRIVATE KEY-----",
       {}},
  });
}

TEST(Redact, PrivateKeyBlockAsLargeAsTheScanLimit) {
  const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
  const std::string end = "\n-----END PRIVATE KEY-----";
  const std::string line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7 10.0.0.1 a@b.cc\n";
  std::string text = begin;
  while (text.size() + line.size() + end.size() <= limits::redact_scan_limit) text += line;
  text += end;
  auto r = redact(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "<PRIVATE_KEY>");
  EXPECT_EQ(r->report.counts, (Counts{{Kind::private_key, 1}}));
}

TEST(Redact, MixedTextCountsEveryKind) {
  const std::string text =
      "From alice@example.com: card 4111 1111 1111 1111 ssn 123-45-6789, call (555) 123-4567, "
      "server 10.1.2.3, key AKIAIOSFODNN7EXAMPLE, token "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln and\n-----BEGIN PRIVATE KEY-----\n" +
      pem_body + "-----END PRIVATE KEY-----";
  auto r = redact(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text,
            "From <EMAIL>: card <CARD>ssn <SSN>, call <PHONE>, server <IP>, key <SECRET>, "
            "token <JWT> and\n<PRIVATE_KEY>");
  Counts all;
  for (std::size_t k = 0; k < kind_count; ++k) all[static_cast<Kind>(k)] = 1;
  EXPECT_EQ(r->report.counts, all);
  EXPECT_EQ(r->report.total(), 8u);
}

TEST(Redact, ScanLimit) {
  const std::string email = " alice@example.com";
  std::string at_limit(limits::redact_scan_limit - email.size(), 'a');
  at_limit += email;
  ASSERT_EQ(at_limit.size(), 4194304u);
  auto scanned = redact(at_limit);
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(scanned->report.counts, (Counts{{Kind::email, 1}}));
  EXPECT_TRUE(scanned->text.ends_with(" <EMAIL>"));

  auto refused = redact(at_limit + "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().length, 4194305u);
  EXPECT_EQ(refused.error().message(),
            "text is 4194305 bytes, above the 4194304 scan limit; capture dropped");
}

TEST(Redact, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  run_cases({
      {"stray byte", "\xff alice@example.com", "\ufffd <EMAIL>", {{Kind::email, 1}}},
      {"truncated sequence, one per byte",
       "\xe2\x82 10.0.0.1",
       "\ufffd\ufffd <IP>",
       {{Kind::ip_address, 1}}},
      {"surrogate", "\xed\xa0\x80x", "\ufffd\ufffd\ufffdx", {}},
      {"overlong", "\xc0\xaf", "\ufffd\ufffd", {}},
      {"valid multi-byte text is kept", "\u00e9\u4e2d\U0001F600", "\u00e9\u4e2d\U0001F600", {}},
  });
}

TEST(Redact, NeverChangesItsInput) {
  const std::string text = "alice@example.com";
  std::string copy = text;
  (void)redact(copy);
  EXPECT_EQ(copy, text);
}

TEST(Redact, ConcurrentCallersShareThePatterns) {
  const std::string text = "alice@example.com 4111 1111 1111 1111 at 10.0.0.1 and more text";
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outputs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = redact(text);
        if (r.ok()) outputs[t] = r->text;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& out : outputs) EXPECT_EQ(out, "<EMAIL> <CARD>at <IP> and more text");
}

TEST(Luhn, ChecksDigitCountAndSum) {
  struct L {
    const char* match;
    bool card;
  };
  for (const L& c : std::vector<L>{
           {"4111111111111111", true},
           {"4111 1111 1111 1112", false},
           {"4111-1111-1111-1111", true},
           {"79927398713", false},           // passes the sum, but 11 digits
           {"0000000000000", true},          // 13 digits
           {"000000000000", false},          // 12 digits
           {"0000000000000000000", true},    // 19 digits
           {"00000000000000000000", false},  // 20 digits
           {"5500 0000 0000 0004", true},
           {"4111 1111 1111 1111 \u0663", true},
       }) {
    SCOPED_TRACE(c.match);
    EXPECT_EQ(luhn_card(c.match), c.card);
  }
}

TEST(Report, AddsKindByKindAndTotals) {
  Report a;
  a.add(Kind::email, 2);
  a.add(Kind::card_number, 1);
  a.add(Kind::phone, 0);
  EXPECT_EQ(a.counts.count(Kind::phone), 0u);
  Report b;
  b.add(Kind::card_number, 3);
  b.add(Kind::private_key, 1);
  a += b;
  EXPECT_EQ(a.counts, (Counts{{Kind::email, 2}, {Kind::card_number, 4}, {Kind::private_key, 1}}));
  EXPECT_EQ(a.total(), 7u);

  Report r;
  r.add(Kind::ssn, 2);
  r.add(Kind::jwt, 1);
  r.add(Kind::ip_address, 3);
  EXPECT_EQ(r.total(), 6u);
  EXPECT_EQ(Report{}.total(), 0u);

  Report huge;
  huge.add(Kind::email, std::numeric_limits<std::uint64_t>::max());
  huge.add(Kind::email, 5);
  huge.add(Kind::ssn, 1);
  EXPECT_EQ(huge.counts[Kind::email], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.total(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Report, JsonListsPresentKindsInKindOrder) {
  Report r;
  r.add(Kind::private_key, 1);
  r.add(Kind::card_number, 1);
  r.add(Kind::email, 2);
  std::string j;
  r.append_json(j);
  EXPECT_EQ(j, R"({"counts":{"email":2,"card_number":1,"private_key":1}})");
  std::string empty;
  Report{}.append_json(empty);
  EXPECT_EQ(empty, R"({"counts":{}})");

  std::vector<std::string> names;
  for (std::size_t k = 0; k < kind_count; ++k) {
    names.emplace_back(kind_name(static_cast<Kind>(k)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"email", "card_number", "ssn", "phone", "secret",
                                             "jwt", "ip_address", "private_key"}));
}

TEST(Pattern, FailedCompileIsLoggedAndMatchesOnlyEmptyText) {
  testing::internal::CaptureStderr();
  Pattern broken = re("(unclosed");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("tarvo_gateway::capture::redact: redaction pattern failed to compile"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pattern=\"(unclosed\""), std::string::npos) << log;
  EXPECT_NE(log.find("error=\"missing closing parenthesis\""), std::string::npos) << log;

  auto on_empty = broken.find("", 0);
  ASSERT_TRUE(on_empty.ok());
  ASSERT_TRUE(on_empty->has_value());
  EXPECT_EQ((*on_empty)->begin, 0u);
  EXPECT_EQ((*on_empty)->end, 0u);
  for (const char* text : {"x", "unclosed", "\n"}) {
    SCOPED_TRACE(text);
    auto found = broken.find(text, 0);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value());
  }

  testing::internal::CaptureStderr();
  Pattern fine = re("a+");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto found = fine.find("xaay", 0);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->begin, 1u);
  EXPECT_EQ((*found)->end, 3u);
}

}  // namespace
}  // namespace tarvo::capture
