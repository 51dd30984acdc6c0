/*
 * Pins how a request key and a cluster name become a routing decision: which backend serves, which
 * one gets a copy, and the reason given. The hash tests come first, because canary serving and
 * mirror sampling both rest on a key's bucket from 0 to 99. The decision tests then recompute the
 * expected outcome from those same bucket functions, key by key. The cluster tests cover the
 * routes kept beside the default one: set_phase creates them, and lookups fall back to the default
 * without adding any. Keys are generated from counters, so every run sees the same buckets.
 */
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarvo::router {
namespace {

// The two backends differ in each field, so comparing a decision's backend with one of them shows
// which was picked.
const Backend incumbent{"incumbent", "https://incumbent.test/v1", std::nullopt};
const Backend candidate{"candidate", "http://127.0.0.1:8000/v1", "open-model"};

// Leaves out the mirror percent, so these routers copy every request that their phase mirrors at
// all.
Router router_in(Phase phase) {
  return Router(incumbent, candidate, phase);
}

TEST(CanaryBucket, MatchesFnv1aWithTheFold) {
  EXPECT_EQ(fnv1a_64("abc"), 0xe71fa2190541574bULL);
  // The fold XORs the upper and lower 32 bits: 0xe71fa219 ^ 0x0541574b = 0xe25ef552. That is
  // 3797874002 in decimal, and the remainder by 100 gives bucket 2.
  EXPECT_EQ(fold_32(0xe71fa2190541574bULL), 0xe25ef552U);
  EXPECT_EQ(canary_bucket("abc"), 2U);

  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);  // the offset basis
  EXPECT_EQ(canary_bucket(""), 41U);

  // Bytes are hashed as received: a high byte must not be sign-extended into the hash.
  EXPECT_EQ(fnv1a_64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(CanaryBucket, SpreadsKeysOverAllHundredBuckets) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 5000; ++i) {
    auto bucket = canary_bucket("req-" + std::to_string(i));
    ASSERT_LT(bucket, 100U);
    seen.insert(bucket);
  }
  // 5000 keys give about 50 per bucket, so an empty bucket would point to a poor spread and not to
  // chance.
  EXPECT_EQ(seen.size(), 100U);
}

TEST(MirrorBucket, IsTheSaltedCanaryHash) {
  // Buckets pinned with a separate FNV-1a over the salt's bytes followed by the key's, so every
  // instance and every release samples the same keys.
  struct Case {
    const char* key;
    std::uint32_t bucket;
  };
  // The salt moves the keys: the plain canary buckets are 41 for the empty key and 2 for "abc",
  // against 32 and 16 here. Changing the salt would change which requests are sampled everywhere,
  // and these rows would fail.
  const std::vector<Case> cases = {{"", 32}, {"abc", 16}, {"req-1", 98}, {"café", 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mirror_bucket(c.key), c.bucket);
  }
}

TEST(MirrorBucket, SamplesTheShareStickyAndApartFromTheCanarySplit) {
  constexpr int keys = 10000;
  int sampled_at_half = 0;
  int in_canary_half = 0;
  int in_both_halves = 0;
  for (int i = 0; i < keys; ++i) {
    const std::string key = "req-" + std::to_string(i);
    ASSERT_FALSE(mirror_sampled(key, 0)) << key;
    ASSERT_TRUE(mirror_sampled(key, 100)) << key;
    ASSERT_TRUE(mirror_sampled(key, 255)) << key;  // capped at 100
    ASSERT_EQ(mirror_sampled(key, 50), mirror_sampled(key, 50)) << key;
    // Raising the share only adds keys.
    bool before = false;
    for (int p : {1, 10, 30, 50, 70, 99}) {
      const bool now = mirror_sampled(key, static_cast<std::uint8_t>(p));
      // Fails only when a key sampled at a smaller share drops out at a larger one. The shares
      // must therefore be listed in rising order.
      ASSERT_TRUE(now || !before) << key << " at " << p;
      before = now;
    }
    const bool sampled = mirror_sampled(key, 50);
    const bool canary = canary_bucket(key) < 50;
    sampled_at_half += sampled ? 1 : 0;
    in_canary_half += canary ? 1 : 0;
    in_both_halves += sampled && canary ? 1 : 0;
  }
  // About half the keys are sampled, and about half of the canary half: with the canary's own
  // bucket (no salt) these would be the same keys.
  EXPECT_NEAR(sampled_at_half, keys / 2, keys / 20);
  // The tolerance is 500 keys. Independent halves overlap in about 2500 keys, while identical
  // buckets would give about 5000, far outside it.
  EXPECT_NEAR(in_both_halves, in_canary_half / 2, keys / 20);
}

TEST(RouterDecide, MirrorsOnlyTheSampledShareKeepingThePhaseReason) {
  const std::vector<Phase> mirroring = {Phase::shadow(), Phase::canary(30)};
  for (const Phase& phase : mirroring) {
    for (int percent : {0, 50, 100}) {
      SCOPED_TRACE(percent);
      Router r(incumbent, candidate, phase, static_cast<std::uint8_t>(percent));
      Router all(incumbent, candidate, phase);  // the default mirrors every request
      int mirrored = 0;
      for (int i = 0; i < 400; ++i) {
        const std::string key = "id-" + std::to_string(i);
        const Decision d = r.decide(std::nullopt, key);
        const Decision full = all.decide(std::nullopt, key);
        // Serving and the reason never change; only the copy does.
        ASSERT_EQ(d.serve, full.serve) << key;
        ASSERT_EQ(d.reason, full.reason) << key;
        // Sampling can only take a mirror away. A canary request served by the candidate has no
        // mirror in the full router, so it must have none here, whatever its sample says.
        const bool expect_mirror =
            full.mirror.has_value() && mirror_sampled(key, static_cast<std::uint8_t>(percent));
        ASSERT_EQ(d.mirror.has_value(), expect_mirror) << key;
        // Asks a second time to show that sampling depends on the key and not on a random draw or
        // a running count.
        ASSERT_EQ(r.decide(std::nullopt, key).mirror.has_value(), expect_mirror) << key;
        mirrored += d.mirror ? 1 : 0;
      }
      if (percent == 0) {
        EXPECT_EQ(mirrored, 0);
      }
    }
  }
}

TEST(RouterDecide, EachPhaseGivesItsBackendsAndReason) {
  struct Case {
    const char* name;
    Phase phase;
    std::string_view key;
    // Points at the namespace-scope backends above; in the mirror field, null means that no copy
    // is expected.
    const Backend* serve;
    const Backend* mirror;
    std::string_view reason;
  };
  // "abc" falls into bucket 2.
  const Case cases[] = {
      {"off", Phase::off(), "abc", &incumbent, nullptr, "phase off — incumbent only"},
      {"shadow", Phase::shadow(), "abc", &incumbent, &candidate,
       "shadow — candidate scored, never served"},
      {"canary below share", Phase::canary(3), "abc", &candidate, nullptr,
       "canary — in the candidate bucket"},
      {"canary at share", Phase::canary(2), "abc", &incumbent, &candidate,
       "canary — incumbent, still mirroring for comparison"},
      {"canary 0", Phase::canary(0), "", &incumbent, &candidate,
       "canary — incumbent, still mirroring for comparison"},
      {"cut", Phase::cut(), "abc", &candidate, nullptr, "cut over — candidate only"},
      {"split to incumbent", Phase::split(false), "abc", &incumbent, nullptr,
       "split — this cluster is assigned to the incumbent"},
      {"split to candidate", Phase::split(true), "abc", &candidate, nullptr,
       "split — this cluster is assigned to the candidate"},
  };
  // The bucket must be strictly below the share. With "abc" in bucket 2, canary 3 serves the
  // candidate (2 < 3) and canary 2 keeps the incumbent (2 < 2 is false).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = router_in(c.phase).decide(std::nullopt, c.key);
    EXPECT_EQ(d.serve, *c.serve);
    // Checked with ASSERT so that the mirror is dereferenced only when it is there.
    ASSERT_EQ(d.mirror.has_value(), c.mirror != nullptr);
    if (c.mirror != nullptr) {
      EXPECT_EQ(*d.mirror, *c.mirror);
    }
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(RouterDecide, CanaryShareIsTheBucketBoundaryAndCapsAt100) {
  for (int percent : {0, 1, 2, 3, 41, 42, 99, 100, 101, 250, 255}) {
    SCOPED_TRACE(percent);
    Router r = router_in(Phase::canary(static_cast<std::uint8_t>(percent)));
    int served_by_candidate = 0;
    for (int i = 0; i < 300; ++i) {
      std::string key = "key-" + std::to_string(i);
      Decision d = r.decide(std::nullopt, key);
      // The cap is applied before the cast, so that both sides compare as unsigned. For 250 the
      // limit becomes 100, and every bucket from 0 to 99 is below it.
      bool to_candidate = canary_bucket(key) < static_cast<std::uint32_t>(std::min(percent, 100));
      ASSERT_EQ(d.serve.name, to_candidate ? "candidate" : "incumbent") << key;
      // The candidate's requests are never mirrored; the incumbent's always are.
      ASSERT_EQ(d.mirror.has_value(), !to_candidate) << key;
      served_by_candidate += to_candidate ? 1 : 0;
    }
    // At the ends the count is known without the hash, which guards against the router and the
    // expectation above sharing one mistake.
    if (percent == 0) {
      EXPECT_EQ(served_by_candidate, 0);
    } else if (percent >= 100) {
      EXPECT_EQ(served_by_candidate, 300);
    }
  }
}

TEST(RouterDecide, SameKeySameDecisionAndRaisingTheShareOnlyAddsKeys) {
  Router r = router_in(Phase::canary(30));
  for (int i = 0; i < 200; ++i) {
    std::string key = "id-" + std::to_string(i);
    Decision first = r.decide("eu", key);
    Decision again = r.decide("eu", key);
    ASSERT_EQ(first.serve, again.serve);
    ASSERT_EQ(first.reason, again.reason);
    // A key served by the candidate at 30 has a bucket below 30, so it is below each larger share
    // too. Keys served by the incumbent may move, so they are not followed.
    if (first.serve.name == "candidate") {
      for (int p : {31, 50, 100}) {
        Router wider = router_in(Phase::canary(static_cast<std::uint8_t>(p)));
        ASSERT_EQ(wider.decide("eu", key).serve.name, "candidate") << key << " at " << p;
      }
    }
  }
}

TEST(RouterDecide, WithoutCandidateMirrorsGoToTheIncumbentCopy) {
  // The incumbent stands in both places, so a phase that mirrors still yields a mirror, aimed at
  // the incumbent's own address.
  Router r(incumbent, incumbent, Phase::off());
  r.set_phase(std::nullopt, Phase::shadow());
  Decision d = r.decide(std::nullopt, "k");
  ASSERT_TRUE(d.mirror.has_value());
  EXPECT_EQ(d.mirror->name, "incumbent");
  EXPECT_EQ(d.mirror->base_url, incumbent.base_url);
}

TEST(RouterClusters, UnknownClusterFollowsDefaultAndCreatesNoRoute) {
  Router r = router_in(Phase::shadow());
  r.set_phase("us", Phase::cut());

  Decision eu = r.decide("eu", "k");
  EXPECT_EQ(eu.reason, reasons::shadow);
  EXPECT_EQ(r.phase_of("eu"), Phase::shadow());
  EXPECT_EQ(r.decide("us", "k").reason, reasons::cut);

  auto listing = r.phases();
  // The default and "us" only: deciding for "eu" and asking for its phase left no entry behind.
  ASSERT_EQ(listing.size(), 2U);
  EXPECT_EQ(listing[1].cluster, "us");
}

TEST(RouterClusters, NamesAreExactBytesAndEmptyIsNotTheDefault) {
  Router r = router_in(Phase::off());
  r.set_phase("eu", Phase::cut());
  // An empty name is a cluster of its own, while std::nullopt addresses the default route.
  // Treating the two alike would overwrite the default here.
  r.set_phase("", Phase::split(true));

  EXPECT_EQ(r.phase_of("eu"), Phase::cut());
  EXPECT_EQ(r.phase_of("EU"), Phase::off());
  EXPECT_EQ(r.phase_of(" eu"), Phase::off());
  EXPECT_EQ(r.phase_of(""), Phase::split(true));
  EXPECT_EQ(r.phase_of(std::nullopt), Phase::off());
  EXPECT_EQ(r.decide(std::nullopt, "k").reason, reasons::off);
  EXPECT_EQ(r.decide("", "k").reason, reasons::split_candidate);
}

TEST(RouterSetPhase, ReturnsPreviousAndNewClusterCopiesTheDefault) {
  Router r = router_in(Phase::shadow());

  // A new cluster was effectively in the default's phase.
  EXPECT_EQ(r.set_phase("us", Phase::canary(10)), Phase::shadow());
  EXPECT_EQ(r.set_phase("us", Phase::canary(20)), Phase::canary(10));
  // The default still reports shadow as its previous phase, so setting "us" twice did not change
  // it.
  EXPECT_EQ(r.set_phase(std::nullopt, Phase::cut()), Phase::shadow());

  // Changing the default never touches an existing cluster.
  EXPECT_EQ(r.phase_of("us"), Phase::canary(20));
  EXPECT_EQ(r.phase_of(std::nullopt), Phase::cut());

  // The copied route holds the default's backends.
  r.set_phase("asia", Phase::cut());
  EXPECT_EQ(r.decide("asia", "k").serve, candidate);
  r.set_phase("asia", Phase::off());
  EXPECT_EQ(r.decide("asia", "k").serve, incumbent);

  EXPECT_EQ(r.incumbent(), incumbent);
  EXPECT_EQ(r.candidate(), candidate);
}

TEST(RouterPhases, DefaultFirstThenClustersInByteOrder) {
  Router r = router_in(Phase::shadow());
  // Inserted out of order; "\xc3\xa9" (é) sorts after every ASCII name as unsigned bytes.
  for (const char* name : {"z", "\xc3\xa9", "EU", "", "eu", "a"}) {
    r.set_phase(name, Phase::canary(200));
  }
  // Setting a cluster that exists changes its phase in place and adds no second entry.
  r.set_phase("eu", Phase::split(false));

  // The default is told apart from the empty name by std::nullopt. "EU" precedes "a" because
  // uppercase ASCII has lower byte values, and the percent is listed as 200, not capped.
  const std::vector<PhaseEntry> expected = {
      {std::nullopt, Phase::shadow()},  {"", Phase::canary(200)},    {"EU", Phase::canary(200)},
      {"a", Phase::canary(200)},        {"eu", Phase::split(false)}, {"z", Phase::canary(200)},
      {"\xc3\xa9", Phase::canary(200)},
  };
  EXPECT_EQ(r.phases(), expected);
}

}  // namespace
}  // namespace tarvo::router
