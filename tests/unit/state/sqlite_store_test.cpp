// The SQLite state store on real files: seeding, commits judged against the stored phase, reads
// past a position, two connections on one file, a held write lock, the watch.
#include "state/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvo::state {
namespace {

using control::PhaseChange;
using router::Phase;

// Throws when the store cannot be opened, so tests can use the pointer directly; GoogleTest turns
// the exception into a test failure.
std::shared_ptr<SqliteStore> open_store(const std::filesystem::path& path) {
  auto store = SqliteStore::open(path.string());
  if (!store.ok()) throw std::runtime_error(store.error().reason);
  return std::move(store).value();
}

PhaseChange change(std::optional<std::string> cluster, Phase phase, bool confirmed = false) {
  return {std::move(cluster), phase, "because", confirmed};
}

// The committed transition, or a description of why there is none.
control::Committed committed(SqliteStore& store, const PhaseChange& c, std::uint64_t at = 7) {
  // There are two layers of result. The outer one fails when the store could not do the work, for
  // example on a lock, and the inner one when the change itself was refused. Both become
  // exceptions here, so a caller of this helper expects the change to be accepted.
  auto outcome = store.commit(c, at);
  if (!outcome.ok()) throw std::runtime_error(outcome.error().reason);
  if (!outcome->ok()) throw std::runtime_error(outcome->error().message());
  return outcome->value();
}

// GoogleTest builds a new fixture for every test, so each one has its own directory and starts
// without a database. Stores are locals of the test bodies and are therefore destroyed before
// dir_.
class SqliteStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "state.db"; }
  test::TempDir dir_;
};

TEST_F(SqliteStoreTest, TheStartPhaseIsWrittenOnlyIntoAnEmptyStore) {
  auto store = open_store(file());
  // The value tells whether this call wrote the phase. The second call changes nothing, and the
  // read below still finds shadow.
  EXPECT_EQ(*store->seed_default(Phase::shadow()), true);
  EXPECT_EQ(*store->seed_default(Phase::off()), false);
  auto state = store->read(0);
  ASSERT_TRUE(state.ok()) << state.error().reason;
  ASSERT_EQ(state->phases.size(), 1u);
  EXPECT_EQ(state->phases[0], (router::PhaseEntry{std::nullopt, Phase::shadow()}));
  EXPECT_TRUE(state->transitions.empty());
  // Seeding is not a transition and uses no position, so the first commit after it gets position
  // 1.
  EXPECT_EQ(state->position, 0u);
  EXPECT_EQ(store->where(), "sqlite:" + file().string());
}

TEST_F(SqliteStoreTest, ChangesAreJudgedAgainstTheStoredPhaseAndKeptInOrder) {
  auto store = open_store(file());
  ASSERT_TRUE(store->seed_default(Phase::shadow()).ok());
  struct Step {
    const char* name;
    PhaseChange change;
    bool accepted;
    std::uint8_t from;  // the shares, of the transition or of the refusal
    std::uint8_t to;
  };
  // The rows share one store and must stay in this order, since each is judged against what the
  // earlier ones left. The cluster "eu" has no phase at first, so its rise to 40 starts from the
  // default's 10. After that its own 40 counts, which makes 50 an unconfirmed rise. The default is
  // still at 10 in the last row, whatever happened to "eu".
  const Step steps[] = {
      {"unconfirmed rise refused", change(std::nullopt, Phase::canary(10)), false, 0, 10},
      {"confirmed rise", change(std::nullopt, Phase::canary(10), true), true, 0, 10},
      {"a new cluster starts from the default", change("eu", Phase::canary(40), true), true, 10,
       40},
      {"the cluster's own phase counts now", change("eu", Phase::canary(50)), false, 40, 50},
      {"lowering needs nothing", change("eu", Phase::off()), true, 40, 0},
      {"the default kept its phase", change(std::nullopt, Phase::canary(5)), true, 10, 5},
  };
  std::uint64_t last = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto outcome = store->commit(s.change, 1765800000);
    ASSERT_TRUE(outcome.ok()) << outcome.error().reason;
    // An assertion that stops the test, because the lines below read the value or the error
    // according to this flag.
    ASSERT_EQ(outcome->ok(), s.accepted);
    if (s.accepted) {
      const control::Committed& c = outcome->value();
      EXPECT_EQ(c.transition.from_percent, s.from);
      EXPECT_EQ(c.transition.to_percent, s.to);
      EXPECT_EQ(c.transition.at, 1765800000u);
      // Refused rows use up no position: six steps with two refusals end at position 4.
      EXPECT_EQ(c.position, last + 1);
      last = c.position;
    } else {
      EXPECT_EQ(outcome->error(), (control::ControlError{
                                      control::ControlError::UnconfirmedEscalation{s.from, s.to}}));
    }
  }
  auto all = store->read(0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->position, 4u);
  ASSERT_EQ(all->transitions.size(), 4u);
  EXPECT_EQ(all->transitions[1].cluster, "eu");
  // The recorded starting phase is the default's, as that was the phase in force for "eu" before
  // it had one of its own.
  EXPECT_EQ(all->transitions[1].from, Phase::canary(10));
  EXPECT_EQ(all->phases, (std::vector<router::PhaseEntry>{{std::nullopt, Phase::canary(5)},
                                                          {"eu", Phase::off()}}));
  // The given position is exclusive: reading from 2 returns transitions 3 and 4. The position in
  // the answer is the store's latest, not the one passed in.
  auto later = store->read(2);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->transitions.size(), 2u);
  EXPECT_EQ(later->transitions[0], all->transitions[2]);
  EXPECT_EQ(later->position, 4u);
  auto none = store->read(4);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->transitions.empty());
  EXPECT_EQ(none->position, 4u);
}

TEST_F(SqliteStoreTest, TwoConnectionsOnOneFileShareOneHistory) {
  auto a = open_store(file());
  auto b = open_store(file());
  ASSERT_TRUE(a->seed_default(Phase::shadow()).ok());
  // The other connection's seed is already in the file, so this store is no longer empty for b
  // either.
  EXPECT_EQ(*b->seed_default(Phase::off()), false);
  committed(*a, change(std::nullopt, Phase::canary(20), true));
  // b never saw canary 20, yet judges against it: 20 to 30 is a rise.
  auto refused = b->commit(change(std::nullopt, Phase::canary(30)), 1);
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  // The refusal above left no entry, so this commit comes directly after a's and takes position 2.
  EXPECT_EQ(committed(*b, change(std::nullopt, Phase::off())).position, 2u);
  auto seen_by_a = a->read(0);
  ASSERT_TRUE(seen_by_a.ok());
  ASSERT_EQ(seen_by_a->transitions.size(), 2u);
  EXPECT_EQ(seen_by_a->transitions[1].from, Phase::canary(20));
  EXPECT_EQ(seen_by_a->phases[0].phase, Phase::off());
}

TEST_F(SqliteStoreTest, AReopenedFileHoldsEverything) {
  {
    // The inner scope destroys this store first, so what the second one reads must come from the
    // file.
    auto store = open_store(file());
    ASSERT_TRUE(store->seed_default(Phase::shadow()).ok());
    committed(*store, change("x", Phase::cut(), true));
  }
  auto again = open_store(file());
  EXPECT_EQ(*again->seed_default(Phase::off()), false);
  auto state = again->read(0);
  ASSERT_TRUE(state.ok());
  // One phase is the seeded default and the other belongs to cluster "x".
  EXPECT_EQ(state->phases.size(), 2u);
  ASSERT_EQ(state->transitions.size(), 1u);
  EXPECT_EQ(state->transitions[0].to, Phase::cut());
}

TEST_F(SqliteStoreTest, AChangeIsRefusedAsUnavailableWhileAnotherWriterHoldsTheFile) {
  auto store = open_store(file());
  ASSERT_TRUE(store->seed_default(Phase::shadow()).ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  // In WAL mode this lock shuts out other writers but not readers, which is why the commit below
  // fails while the read goes through.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Going from shadow to off raises no share and needs no confirmation, so the lock is what stops
  // it. The failure shows in the outer result, not as a refusal of the change.
  auto outcome = store->commit(change(std::nullopt, Phase::off()), 1);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().reason.find("locked"), std::string::npos) << outcome.error().reason;
  // Reads go on (WAL), and nothing was written.
  auto state = store->read(0);
  ASSERT_TRUE(state.ok()) << state.error().reason;
  EXPECT_TRUE(state->transitions.empty());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the other connection has let go, the same change succeeds and takes position 1, so the
  // failed attempt used none.
  EXPECT_EQ(committed(*store, change(std::nullopt, Phase::off())).position, 1u);
}

TEST_F(SqliteStoreTest, WhatIsNotADatabaseIsRefusedAtOpen) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before SQLite opens it.
  std::ofstream(file()) << "this is not an SQLite database, only some text that is long enough";
  auto store = SqliteStore::open(file().string());
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().reason.find("not a database"), std::string::npos)
      << store.error().reason;
  // SQLite can create a missing database file but not missing directories, so this open fails for
  // a different reason.
  auto missing_dir = SqliteStore::open((dir_ / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.error().reason.find("cannot open"), std::string::npos);
}

TEST_F(SqliteStoreTest, TheWatchNoticesAnotherConnectionsCommit) {
  auto watched = open_store(file());
  ASSERT_TRUE(watched->seed_default(Phase::shadow()).ok());
  std::mutex mutex;
  std::condition_variable signal;
  int calls = 0;
  watched->watch(
      [&] {
        std::lock_guard hold(mutex);
        ++calls;
        signal.notify_all();
        return true;
      },
      [](const std::string&) {});
  auto wait_for_calls = [&](int n) {
    std::unique_lock hold(mutex);
    // The predicate is checked before waiting, so a call that came in earlier is not missed. The
    // ten seconds only limit how long a failing run takes.
    return signal.wait_for(hold, std::chrono::seconds(10), [&] { return calls >= n; });
  };
  ASSERT_TRUE(wait_for_calls(1));  // the first look always reports
  auto other = open_store(file());
  // The change is made through a second connection on the same file, so the watching store has to
  // notice it from the database and not from its own commit.
  committed(*other, change(std::nullopt, Phase::off()));
  ASSERT_TRUE(wait_for_calls(2));
  watched->stop_watching();
  // Read without the mutex, which relies on no callback running once stop_watching has returned.
  const int after_stop = calls;
  committed(*other, change(std::nullopt, Phase::shadow()));
  watched->stop_watching();  // idempotent
  EXPECT_EQ(calls, after_stop);
}

}  // namespace
}  // namespace tarvo::state
