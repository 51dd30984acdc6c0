#pragma once
// Phases and their history in one SQLite file (WAL mode), which several gateways of one host
// may share. A phase change and its transition are written in one transaction that also reads
// the phase it replaces, so two processes changing the same route are judged one after the
// other against what the other wrote. A commit is durable when it returns (synchronous=FULL).
//
//   auto store = SqliteStore::open("state.db");        // creates the file and tables if needed
//   store->seed_default(start_phase); store->read(0);  // start-up
//   store->watch(changed, unreachable);                // a thread polls PRAGMA data_version
//
// Tables: phases(route_key PRIMARY KEY, cluster, phase), where route_key is "" for the default
// route and "." followed by the name for a cluster; transitions(seq INTEGER PRIMARY KEY
// AUTOINCREMENT, body), body being the transition's JSON. The store's position is the last seq.
// Every statement binds its values; none is built from text.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "control/state_store.hpp"
#include "router/phase.hpp"

namespace tarvo::state {

class SqliteStore final : public control::StateStore {
 public:
  // Opens (creating when missing) the database, switches it to WAL and creates the tables.
  static Result<std::shared_ptr<SqliteStore>, control::StoreFailure> open(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  [[nodiscard]] std::string where() const override { return "sqlite:" + path_; }
  Result<bool, control::StoreFailure> seed_default(const router::Phase& phase) override;
  Result<control::StoredState, control::StoreFailure> read(std::uint64_t after) override;
  Result<Result<control::Committed, control::ControlError>, control::StoreFailure> commit(
      const control::PhaseChange& change, std::uint64_t at) override;
  // Polls every limits::state_poll_interval on a thread of its own, with a connection of its own.
  void watch(std::function<bool()> changed,
             std::function<void(const std::string&)> unreachable) override;
  void stop_watching() override;

 private:
  struct Connection;
  SqliteStore(std::string path, std::unique_ptr<Connection> connection);
  void poll(std::function<bool()> changed, std::function<void(const std::string&)> unreachable);

  std::string path_;
  std::mutex mutex_;  // one statement sequence at a time on `connection_`
  std::unique_ptr<Connection> connection_;

  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread poller_;
};

}  // namespace tarvo::state
