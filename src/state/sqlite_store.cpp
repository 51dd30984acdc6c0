/*
 * Keeps the current phase per route and a growing list of transitions in SQLite, and signals when
 * the database has changed. open() prepares one connection, which seed_default(), read() and
 * commit() share under mutex_, one transaction per call. commit() needs the default route's row to
 * judge a route without a row of its own, so seed_default() comes before it. watch() starts a
 * thread that runs poll() on a second connection without holding mutex_, so its callbacks may call
 * read(). stop_watching() ends that thread, and the destructor relies on it.
 */
#include "state/sqlite_store.hpp"

#include <algorithm>
#include <utility>

#include "common/limits.hpp"
#include "control/change_check.hpp"

namespace tarvo::state {
namespace {

using control::StoreFailure;

// No cluster gives "", cluster "eu" gives ".eu". The dot keeps even an empty cluster name (".")
// apart from the default route.
std::string route_key(const std::optional<std::string>& cluster) {
  return cluster ? "." + *cluster : std::string();
}

// One prepared statement, finalised when it goes away.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, so check ok() before binding or stepping.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] bool ok() const { return stmt_ != nullptr; }
  // Parameters count from 1, while result columns below count from 0. SQLITE_TRANSIENT makes
  // SQLite copy the text at once, so the caller's buffer may be a temporary.
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int index) { sqlite3_bind_null(stmt_, index); }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // Returns an owned copy, because SQLite's pointer dies at the next step. The text is fetched
  // before its length so that the byte count is that of the UTF-8 form. NULL reads as an empty
  // string; use is_null() to tell the two apart.
  [[nodiscard]] std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  // Ask this before text() on the same column: SQLite leaves the type undefined once a value has
  // been converted.
  [[nodiscard]] bool is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  [[nodiscard]] std::int64_t integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Call this straight after the failing call, since sqlite3_errmsg describes the connection's
// latest one and a ROLLBACK in between would replace the message.
StoreFailure failure(sqlite3* db, std::string_view doing) {
  return StoreFailure{std::string(doing) + ": " + sqlite3_errmsg(db)};
}

// Runs statements without results or bound values (fixed text only).
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns the handle for the caller to own, or null with `error` filled. NOMUTEX means SQLite does
// no locking of its own, so a connection must not be used by two threads at once: mutex_ guards
// the store's, and the poll thread keeps its own to itself.
sqlite3* open_db(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                        SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message is copied before the
    // close below releases it; without a handle only the code can be translated.
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  // Another connection's lock is waited for up to this long before a statement fails as busy.
  sqlite3_busy_timeout(db, static_cast<int>(limits::state_busy_wait.count()));
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Reads the phase of `key`'s row; none when there is no row.
Result<std::optional<router::Phase>, StoreFailure> phase_at(sqlite3* db, const std::string& key) {
  // route_key is the primary key, so a single step tells everything: a row, none, or an error.
  Statement select(db, "SELECT phase FROM phases WHERE route_key = ?1");
  if (!select.ok()) return Err{failure(db, "reading a phase")};
  select.bind(1, key);
  const int rc = select.step();
  if (rc == SQLITE_DONE) return std::optional<router::Phase>();
  if (rc != SQLITE_ROW) return Err{failure(db, "reading a phase")};
  // Text that does not parse is a failure, not a missing row; otherwise commit() would fall back
  // to the default route's phase and overwrite it.
  auto phase = router::phase_from_text(select.text(0));
  if (!phase.ok()) return Err{StoreFailure{"a stored phase does not read: " + phase.error()}};
  return std::optional<router::Phase>(*phase);
}

// Ends a transaction that did not commit; harmless when none is open.
void roll_back(sqlite3* db) {
  // SQLite ends the transaction by itself on some errors, such as a full disk, and autocommit is
  // then on again, so a ROLLBACK would only fail.
  if (sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK");
}

}  // namespace

struct SqliteStore::Connection {
  explicit Connection(sqlite3* d) : db(d) {}
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db;
};

SqliteStore::SqliteStore(std::string path, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

// The thread must be joined before the members it uses go away, and destroying a joinable
// std::thread terminates the process.
SqliteStore::~SqliteStore() {
  stop_watching();
}

// Returns once the poll thread has finished, including a callback already running, so it must not
// be called from a callback. Calling it again does nothing more. stopping_ stays set, so a later
// watch() would start a thread that returns at its first wait.
void SqliteStore::stop_watching() {
  {
    // Setting the flag under the lock keeps the poller from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard hold(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (poller_.joinable()) poller_.join();
}

Result<std::shared_ptr<SqliteStore>, StoreFailure> SqliteStore::open(const std::string& path) {
  std::string error;
  sqlite3* db = open_db(path, error);
  if (db == nullptr) return Err{StoreFailure{"cannot open " + path + ": " + error}};
  // Owned from here on, so the error returns below close the handle.
  auto connection = std::make_unique<Connection>(db);
  // WAL: readers never wait for the writer; FULL: a commit that returned survives a crash.
  Statement wal(db, "PRAGMA journal_mode=WAL");
  if (!wal.ok() || wal.step() != SQLITE_ROW || wal.text(0) != "wal") {
    return Err{failure(db, "switching " + path + " to WAL mode")};
  }
  // The synchronous setting belongs to the connection, not the file, so it is applied at every
  // open, unlike WAL mode, which the file remembers.
  if (!exec(db,
            "PRAGMA synchronous=FULL;"
            "CREATE TABLE IF NOT EXISTS phases ("
            "  route_key TEXT PRIMARY KEY NOT NULL, cluster TEXT, phase TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS transitions ("
            "  seq INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);")) {
    return Err{failure(db, "creating the tables in " + path)};
  }
  return std::shared_ptr<SqliteStore>(new SqliteStore(path, std::move(connection)));
}

// True when this call wrote the row, false when a default phase was already stored, which is then
// left as it is. No transition is recorded, so the store's position does not move.
Result<bool, StoreFailure> SqliteStore::seed_default(const router::Phase& phase) {
  std::lock_guard hold(mutex_);
  sqlite3* db = connection_->db;
  Statement insert(db,
                   "INSERT INTO phases (route_key, cluster, phase) VALUES ('', NULL, ?1) "
                   "ON CONFLICT (route_key) DO NOTHING");
  if (!insert.ok()) return Err{failure(db, "writing the start phase")};
  insert.bind(1, router::write_phase(phase));
  if (insert.step() != SQLITE_DONE) return Err{failure(db, "writing the start phase")};
  return sqlite3_changes(db) == 1;
}

Result<control::StoredState, StoreFailure> SqliteStore::read(std::uint64_t after) {
  std::lock_guard hold(mutex_);
  sqlite3* db = connection_->db;
  // One read transaction: the phases and the transitions come from the same snapshot.
  if (!exec(db, "BEGIN")) return Err{failure(db, "reading the state")};
  control::StoredState state;
  // With nothing newer than `after`, the caller gets its own position back and can pass it in
  // again.
  state.position = after;
  // The message is taken before the rollback, which would overwrite it.
  auto fail = [&](std::string_view doing) {
    StoreFailure f = failure(db, doing);
    roll_back(db);
    return Err{std::move(f)};
  };
  auto unreadable = [&](std::string what) {
    roll_back(db);
    return Err{StoreFailure{std::move(what)}};
  };
  {
    // route_key sorts the default ("") first and clusters in byte order after it.
    Statement phases(db, "SELECT cluster, phase FROM phases ORDER BY route_key");
    if (!phases.ok()) return fail("reading the phases");
    int rc = 0;
    while ((rc = phases.step()) == SQLITE_ROW) {
      auto phase = router::phase_from_text(phases.text(1));
      if (!phase.ok()) return unreadable("a stored phase does not read: " + phase.error());
      std::optional<std::string> cluster;
      // NULL marks the default route. Testing for it keeps that apart from a cluster with an empty
      // name, as text() gives "" for both.
      if (!phases.is_null(0)) cluster = phases.text(0);
      state.phases.push_back({std::move(cluster), *phase});
    }
    if (rc != SQLITE_DONE) return fail("reading the phases");
  }
  {
    Statement transitions(db, "SELECT seq, body FROM transitions WHERE seq > ?1 ORDER BY seq");
    if (!transitions.ok()) return fail("reading the history");
    transitions.bind(1, static_cast<std::int64_t>(after));
    int rc = 0;
    while ((rc = transitions.step()) == SQLITE_ROW) {
      auto transition = control::transition_from_text(transitions.text(1));
      if (!transition.ok()) {
        return unreadable("a stored transition does not read: " + transition.error());
      }
      state.transitions.push_back(std::move(transition).value());
      // Follows the last row read: with after = 4 and rows 5 and 6, it ends at 6.
      state.position = static_cast<std::uint64_t>(transitions.integer(0));
    }
    if (rc != SQLITE_DONE) return fail("reading the history");
  }
  // Ends the snapshot. The next BEGIN on this connection would fail while a transaction is still
  // open.
  exec(db, "COMMIT");
  return state;
}

// The outer result fails when storage does, the inner one when check_change() refuses the change;
// both ways the transaction is rolled back.
Result<Result<control::Committed, control::ControlError>, StoreFailure> SqliteStore::commit(
    const control::PhaseChange& change, std::uint64_t at) {
  using Outcome = Result<control::Committed, control::ControlError>;
  std::lock_guard hold(mutex_);
  sqlite3* db = connection_->db;
  // IMMEDIATE takes the write lock first, so the phase read below is the one replaced.
  if (!exec(db, "BEGIN IMMEDIATE")) return Err{failure(db, "starting the change")};
  auto fail = [&](std::string_view doing) {
    StoreFailure f = failure(db, doing);
    roll_back(db);
    return Err{std::move(f)};
  };
  const std::string key = route_key(change.cluster);
  auto own = phase_at(db, key);
  if (!own.ok()) {
    roll_back(db);
    return Err{std::move(own).error()};
  }
  std::optional<router::Phase> from = *own;
  // A cluster without a row is judged against the default route's phase: for "eu", ".eu" is looked
  // up first, then "".
  if (!from) {
    auto fallback = phase_at(db, "");
    if (!fallback.ok()) {
      roll_back(db);
      return Err{std::move(fallback).error()};
    }
    if (!*fallback) {
      roll_back(db);
      return Err{StoreFailure{"the store holds no phase for the default route"}};
    }
    from = **fallback;
  }
  // Checked before anything is written, and under the write lock, so no other process can change
  // the phase between the check and the upsert.
  auto checked = control::check_change(*from, change, at);
  if (!checked.ok()) {
    roll_back(db);
    return Outcome(Err{std::move(checked).error()});
  }
  control::Committed committed{std::move(checked).value(), 0};

  // A cluster's first change creates its row, and later changes no longer look at the default. On
  // conflict only the phase is replaced.
  Statement upsert(db,
                   "INSERT INTO phases (route_key, cluster, phase) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (route_key) DO UPDATE SET phase = excluded.phase");
  if (!upsert.ok()) return fail("writing the phase");
  upsert.bind(1, key);
  if (change.cluster) {
    upsert.bind(2, *change.cluster);
  } else {
    upsert.bind_null(2);
  }
  upsert.bind(3, router::write_phase(change.phase));
  if (upsert.step() != SQLITE_DONE) return fail("writing the phase");

  std::string body;
  committed.transition.append_json(body);
  Statement append(db, "INSERT INTO transitions (body) VALUES (?1)");
  if (!append.ok()) return fail("recording the transition");
  append.bind(1, body);
  if (append.step() != SQLITE_DONE) return fail("recording the transition");
  // seq is the table's rowid, so this is the new transition's position. The upsert can set the
  // same value, so it must be read after the append, and still under mutex_.
  committed.position = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db));

  // A COMMIT that fails as busy leaves the transaction open, so fail() rolls it back.
  if (!exec(db, "COMMIT")) return fail("committing the change");
  return Outcome(std::move(committed));
}

// Both callbacks run on the new thread. Call this at most once: assigning over a joinable
// std::thread terminates the process.
void SqliteStore::watch(std::function<bool()> changed,
                        std::function<void(const std::string&)> unreachable) {
  poller_ = std::thread([this, changed = std::move(changed),
                         unreachable = std::move(unreachable)]() mutable {
    poll(std::move(changed), std::move(unreachable));
  });
}

void SqliteStore::poll(std::function<bool()> changed,
                       std::function<void(const std::string&)> unreachable) {
  // A connection of its own: PRAGMA data_version moves whenever another connection (this
  // process's own writer included) commits, and costs no read of the tables.
  std::unique_ptr<Connection> watcher;
  std::int64_t seen = -1;  // data_version is never negative: -1 reports the next look
  auto wait = limits::state_poll_interval;
  while (true) {
    {
      std::unique_lock hold(stop_mutex_);
      // Waiting comes first, so the first look happens one interval after the start. The lock is
      // dropped before the callbacks run, so stop_watching() can set its flag meanwhile.
      if (stop_changed_.wait_for(hold, wait, [this] { return stopping_; })) return;
    }
    std::string error;
    if (!watcher) {
      if (sqlite3* db = open_db(path_, error)) watcher = std::make_unique<Connection>(db);
    }
    std::optional<std::int64_t> version;
    if (watcher) {
      Statement pragma(watcher->db, "PRAGMA data_version");
      if (pragma.ok() && pragma.step() == SQLITE_ROW) {
        version = pragma.integer(0);
      } else {
        error = sqlite3_errmsg(watcher->db);
        watcher.reset();
      }
    }
    if (!version) {
      unreachable(error);
      // Repeated failures double the wait up to the limit: an interval p is followed by 2p, then
      // 4p. The next good look restores p.
      wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    limits::state_retry_max));
      seen = -1;  // once back, catch up whatever the version says
      continue;
    }
    wait = limits::state_poll_interval;
    if (seen != *version) {
      // Stored before the callback, so a commit that lands while changed() runs gives a different
      // version at the next look and is reported too.
      seen = *version;
      if (!changed()) seen = -1;  // try again at the next poll
    }
  }
}

}  // namespace tarvo::state
