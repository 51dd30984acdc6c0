// Phases kept in a state store, with real gateway processes and real engines.
// SQLite (--state sqlite:<path>): a restart keeps phases and history, two gateways on one file
// follow each other, a held write lock makes a change fail as unavailable while serving goes on,
// and a kill -9 in the middle of changes never leaves a phase without its transition.
// etcd (a single member on loopback, its own data directory): two gateways follow each other in
// one order, an outage refuses changes while serving goes on and both resynchronise after it, a
// restarted gateway gets everything back, and a gateway whose connections to etcd are cut while
// etcd runs on catches up on every change made meanwhile.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "state/sqlite_store.hpp"
#include "support/http_connection.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvo::test {
namespace {

using nlohmann::json;

const std::string upstream = "http://127.0.0.1:9/v1";    // never called by these tests
const std::string candidate = "http://127.0.0.1:10/v1";  // never called either
const std::string token = "tok-state-0123456789";

std::string change_body(const std::string& phase, const std::string& cluster = "null") {
  return R"({"cluster":)" + cluster + R"(,"phase":)" + phase +
         R"(,"reason":"state test","confirmed":true})";
}

HttpResponse post_phase(std::uint16_t port, const std::string& body) {
  return http_request(port, "POST", "/control/phase", body,
                      {{"content-type", "application/json"}, {"authorization", "Bearer " + token}});
}

// Log lines of the state module at info (reachable again), the admin token set.
std::map<std::string, std::optional<std::string>> store_env() {
  auto e = plain_log_env("warn,tarvo_gateway::state=info");
  e["TARVO_ADMIN_TOKEN"] = token;
  return e;
}

class SqliteState : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"--upstream", upstream,  "--candidate", candidate,
                               "--no-capture", "--state", "sqlite:" + file().string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<Gateway> start(std::vector<std::string> extra = {}) const {
    return std::make_unique<Gateway>(args(std::move(extra)), store_env());
  }
  std::filesystem::path file() const { return dir_ / "state.db"; }

  TempDir dir_;
};

// GET /control/phase on `port` until its default route reads `phase` (a phase object with its
// keys in byte order), or 5 s have passed; the time it took.
std::optional<std::chrono::microseconds> wait_for_default_phase(std::uint16_t port,
                                                                const json& phase) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (get_json(port, "/control/phase")["routes"][0]["phase"] == phase) {
      return std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// Every transition of one route starts where the one before it ended.
void expect_one_order(const json& history) {
  std::map<std::string, json> last;
  for (const json& t : history) {
    const std::string route = t["cluster"].is_null() ? "" : "." + t["cluster"].get<std::string>();
    if (last.count(route) != 0) {
      EXPECT_EQ(t["from"], last[route]) << t.dump();
    }
    last[route] = t["to"];
  }
}

// Twenty changes, alternating between the two gateways: each is in force on the other soon
// after. Prints the distribution of the delay, from the answer on one to the listing on the other.
void follow_each_other(Gateway& a, Gateway& b, const std::string& store) {
  std::vector<std::chrono::microseconds> delays;
  for (int i = 0; i < 20; ++i) {
    Gateway& from = i % 2 == 0 ? a : b;
    Gateway& to = i % 2 == 0 ? b : a;
    const int percent = 1 + i;
    ASSERT_EQ(post_phase(from.port(),
                         change_body(R"({"phase":"canary","percent":)" + std::to_string(percent) +
                                     "}"))
                  .status,
              200);
    auto delay = wait_for_default_phase(to.port(), json{{"phase", "canary"}, {"percent", percent}});
    ASSERT_TRUE(delay.has_value()) << "change " << i << " never reached the other gateway";
    delays.push_back(*delay);
  }
  std::sort(delays.begin(), delays.end());
  std::cout << "[ delay    ] " << store << ": a change seen by the other gateway after (ms) min "
            << delays.front().count() / 1000.0 << ", median "
            << delays[delays.size() / 2].count() / 1000.0 << ", p90 "
            << delays[delays.size() * 9 / 10].count() / 1000.0 << ", max "
            << delays.back().count() / 1000.0 << "\n";
}

// Both gateways at once, on a cluster and the default route: every change lands, and both list
// the same history, in one order.
void change_together(Gateway& a, Gateway& b) {
  const std::size_t before = get_json(a.port(), "/control/history").size();
  auto fire = [](std::uint16_t port, int salt) {
    for (int i = 0; i < 10; ++i) {
      const std::string cluster = (i % 2 == 0) ? "null" : R"("eu")";
      const std::string body =
          change_body(R"({"phase":"canary","percent":)" + std::to_string(salt + i) + "}", cluster);
      EXPECT_EQ(post_phase(port, body).status, 200);
    }
  };
  std::thread on_a(fire, a.port(), 50);
  std::thread on_b(fire, b.port(), 70);
  on_a.join();
  on_b.join();
  const std::size_t expected = before + 20;
  for (Gateway* gw : {&a, &b}) {
    // Deadline-style: caught up once it lists every transition.
    json history;
    for (int i = 0; i < 500 && history.size() < expected; ++i) {
      history = get_json(gw->port(), "/control/history");
      if (history.size() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(history.size(), expected);
    expect_one_order(history);
  }
  EXPECT_EQ(get_json(a.port(), "/control/history"), get_json(b.port(), "/control/history"));
  EXPECT_EQ(get_json(a.port(), "/control/phase"), get_json(b.port(), "/control/phase"));
}

TEST_F(SqliteState, ARestartKeepsPhasesAndHistory) {
  json phases;
  json history;
  {
    auto gw = start();
    EXPECT_NE(gw->process().stdout_text().find(
                  "  state     sqlite:" + file().string() + " (start phase written to the store)\n"),
              std::string::npos)
        << gw->process().stdout_text();
    ASSERT_EQ(post_phase(gw->port(), change_body(R"({"phase":"canary","percent":10})")).status,
              200);
    ASSERT_EQ(post_phase(gw->port(), change_body(R"({"phase":"cut"})", R"("eu")")).status, 200);
    phases = get_json(gw->port(), "/control/phase");
    history = get_json(gw->port(), "/control/history");
    ASSERT_EQ(history.size(), 2u);
  }  // killed (SIGKILL) here

  // Started again, without a candidate this time: the stored phases win over the start phase.
  Gateway again({"--upstream", upstream, "--no-capture", "--state", "sqlite:" + file().string()},
                store_env());
  EXPECT_NE(again.process().stdout_text().find("(phases from the store: 2 routes, 2 transitions)"),
            std::string::npos)
      << again.process().stdout_text();
  EXPECT_EQ(get_json(again.port(), "/control/phase"), phases);
  EXPECT_EQ(get_json(again.port(), "/control/history"), history);

  // --percent would silently do nothing on a store that holds phases: refused.
  ChildProcess refused(TARVO_GATEWAY_BIN, args({"--percent", "0", "--port", "1"}), store_env());
  EXPECT_EQ(refused.wait_exit(std::chrono::seconds(10)), 2);
  EXPECT_NE(refused.stderr_text().find("error: --percent has no effect here: the state store"),
            std::string::npos)
      << refused.stderr_text();
}

TEST_F(SqliteState, AStoreThatCannotBeOpenedStopsTheStart) {
  std::filesystem::create_directory(file());  // a directory where the file should be
  ChildProcess gw(TARVO_GATEWAY_BIN, args({"--port", "1"}), store_env());
  EXPECT_EQ(gw.wait_exit(std::chrono::seconds(10)), 2);
  EXPECT_NE(gw.stderr_text().find("error: cannot open the state store: cannot open "),
            std::string::npos)
      << gw.stderr_text();
}

TEST_F(SqliteState, TwoGatewaysOnOneFileFollowEachOtherInOneOrder) {
  auto a = start();
  auto b = start();
  follow_each_other(*a, *b, "sqlite");
  change_together(*a, *b);
}

TEST_F(SqliteState, AHeldWriteLockRefusesChangesWhileServingGoesOn) {
  auto gw = start();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  for (int i = 0; i < 2; ++i) {
    HttpResponse refused = post_phase(gw->port(), change_body(R"({"phase":"off"})"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    const json body = json::parse(refused.body);
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind("state store unavailable: ", 0),
              0u)
        << refused.body;
  }
  // Serving and the listings never wait on the store.
  EXPECT_EQ(http_request(gw->port(), "GET", "/healthz").status, 200);
  const json shadow{{"phase", "shadow"}};
  EXPECT_EQ(get_json(gw->port(), "/control/phase")["routes"][0]["phase"], shadow);
  EXPECT_EQ(get_json(gw->port(), "/control/history"), json::array());

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(post_phase(gw->port(), change_body(R"({"phase":"off"})")).status, 200);
  ASSERT_TRUE(gw->process().wait_for_stderr("state store reachable", std::chrono::seconds(5)));
  const std::string log = gw->process().stderr_text();
  EXPECT_EQ(count_of(log, "state store unreachable"), 1u) << log;
  EXPECT_EQ(count_of(log, "state store reachable "), 1u) << log;
  EXPECT_EQ(get_json(gw->port(), "/control/history").size(), 1u);
}

TEST_F(SqliteState, AKillDuringChangesLeavesEachPhaseWithItsTransition) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto gw = start();
      std::atomic<bool> stop{false};
      std::atomic<int> accepted{0};
      // Back to back, so that a change is being committed at almost any moment.
      std::thread changer([&, port = gw->port()] {
        for (int i = 0; !stop; ++i) {
          const std::string phase = i % 2 == 0 ? R"({"phase":"canary","percent":30})"
                                               : R"({"phase":"off"})";
          const std::string cluster = i % 3 == 0 ? R"("eu")" : "null";
          try {
            if (post_phase(port, change_body(phase, cluster)).status == 200) ++accepted;
          } catch (const std::exception&) {
            return;  // the gateway is gone
          }
        }
      });
      while (accepted < 5 + round * 7) std::this_thread::yield();
      gw->process().kill();
      gw->process().wait_exit(std::chrono::seconds(10));
      stop = true;
      changer.join();
    }
    auto store = state::SqliteStore::open(file().string());
    ASSERT_TRUE(store.ok()) << store.error().reason;
    auto held = (*store)->read(0);
    ASSERT_TRUE(held.ok()) << held.error().reason;
    // Each route's phase is the "to" of its last transition, and the transitions chain.
    std::map<std::optional<std::string>, router::Phase> last_to;
    for (const auto& t : held->transitions) last_to[t.cluster] = t.to;
    for (const auto& entry : held->phases) {
      SCOPED_TRACE(entry.cluster.value_or("default"));
      ASSERT_EQ(last_to.count(entry.cluster), 1u);
      EXPECT_EQ(entry.phase, last_to[entry.cluster]);
    }
    json history = json::array();
    for (const auto& t : held->transitions) {
      std::string text;
      t.append_json(text);
      history.push_back(json::parse(text));
    }
    expect_one_order(history);
  }
}

// A single-member etcd on loopback with a data directory of its own, stopped by its process id.
class Etcd {
 public:
  explicit Etcd(std::filesystem::path data_dir)
      : data_dir_(std::move(data_dir)), client_port_(free_port()), peer_port_(free_port()) {
    start();
  }
  void start() {
    const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/etcd",
        std::vector<std::string>{"--name", "t", "--data-dir", data_dir_.string(),
                                 "--listen-client-urls", client, "--advertise-client-urls",
                                 client, "--listen-peer-urls", peer,
                                 "--initial-advertise-peer-urls", peer, "--initial-cluster",
                                 "t=" + peer});
    if (!wait_until_accepting(client_port_, std::chrono::seconds(20))) {
      throw std::runtime_error("etcd did not start: " + process_->stderr_text());
    }
  }
  void stop() {
    process_->kill();
    process_->wait_exit(std::chrono::seconds(10));
  }
  [[nodiscard]] std::string url(const std::string& prefix) const {
    return "etcd://127.0.0.1:" + std::to_string(client_port_) + prefix;
  }
  [[nodiscard]] std::uint16_t client_port() const { return client_port_; }

 private:
  std::filesystem::path data_dir_;
  std::uint16_t client_port_;
  std::uint16_t peer_port_;
  std::unique_ptr<ChildProcess> process_;
};

// A TCP relay on loopback to one port, whose connections the test cuts and which refuses new
// ones until told otherwise: the network between a gateway and etcd failing while etcd runs on.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    cut();
    for (auto& t : pumps_) t.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  void cut_and_refuse() {
    refusing_ = true;
    cut();
  }
  void accept_again() { refusing_ = false; }

 private:
  struct Pair {
    int client;
    int target;
    bool closed = false;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      if (refusing_) {
        ::close(client);
        continue;
      }
      const int target = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = loopback(target_);
      if (::connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(target);
        continue;
      }
      std::lock_guard hold(mutex_);
      auto pair = std::make_shared<Pair>(Pair{client, target});
      pairs_.push_back(pair);
      pumps_.emplace_back([this, pair] { pump(*pair); });
    }
  }

  // Copies both ways until either side ends or the test cuts the pair.
  void pump(Pair& pair) {
    pollfd fds[2] = {{pair.client, POLLIN, 0}, {pair.target, POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    while (open && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        open = n > 0 && ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n),
                               MSG_NOSIGNAL) == n;
      }
    }
    std::lock_guard hold(mutex_);
    pair.closed = true;
    ::close(pair.client);
    ::close(pair.target);
  }

  void cut() {
    std::lock_guard hold(mutex_);
    for (const auto& pair : pairs_) {
      if (pair->closed) continue;
      ::shutdown(pair->client, SHUT_RDWR);
      ::shutdown(pair->target, SHUT_RDWR);
    }
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> pumps_;
};

class EtcdState : public ::testing::Test {
 protected:
  std::unique_ptr<Gateway> start(bool with_candidate = true, std::string url = "") const {
    if (url.empty()) url = etcd_.url("/tarvo/test");
    std::vector<std::string> args{"--upstream", upstream, "--no-capture", "--state", url};
    if (with_candidate) args.insert(args.end(), {"--candidate", candidate});
    return std::make_unique<Gateway>(args, store_env());
  }

  TempDir dir_;
  Etcd etcd_{dir_ / "etcd"};
};

TEST_F(EtcdState, TwoGatewaysFollowEachOtherInOneOrder) {
  auto a = start();
  auto b = start();
  EXPECT_NE(a->process().stdout_text().find("(start phase written to the store)"),
            std::string::npos);
  EXPECT_NE(b->process().stdout_text().find("(phases from the store: 1 route, 0 transitions)"),
            std::string::npos)
      << b->process().stdout_text();
  follow_each_other(*a, *b, "etcd");
  change_together(*a, *b);
  // A stop with the watch open ends the process cleanly.
  ::kill(a->process().pid(), SIGTERM);
  EXPECT_EQ(a->process().wait_exit(std::chrono::seconds(15)), 0) << a->process().stderr_text();
}

TEST_F(EtcdState, AnOutageRefusesChangesServesOnAndResynchronises) {
  auto a = start();
  auto b = start();
  etcd_.stop();
  HttpResponse refused = post_phase(a->port(), change_body(R"({"phase":"off"})"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(json::parse(refused.body)["error"]["message"].get<std::string>().rfind(
                "state store unavailable: ", 0),
            0u)
      << refused.body;
  EXPECT_EQ(http_request(a->port(), "GET", "/healthz").status, 200);
  const json shadow{{"phase", "shadow"}};
  EXPECT_EQ(get_json(b->port(), "/control/phase")["routes"][0]["phase"], shadow);
  ASSERT_TRUE(b->process().wait_for_stderr("state store unreachable", std::chrono::seconds(10)));

  etcd_.start();
  for (Gateway* gw : {a.get(), b.get()}) {
    ASSERT_TRUE(gw->process().wait_for_stderr("state store reachable", std::chrono::seconds(20)))
        << gw->process().stderr_text();
    EXPECT_EQ(count_of(gw->process().stderr_text(), "state store unreachable"), 1u)
        << gw->process().stderr_text();
  }
  ASSERT_EQ(post_phase(a->port(), change_body(R"({"phase":"canary","percent":5})")).status, 200);
  const json canary5{{"phase", "canary"}, {"percent", 5}};
  EXPECT_TRUE(wait_for_default_phase(b->port(), canary5).has_value());
  EXPECT_EQ(get_json(b->port(), "/control/history").size(), 1u);

  // A stop while etcd is away ends the process cleanly too.
  etcd_.stop();
  ::kill(b->process().pid(), SIGTERM);
  EXPECT_EQ(b->process().wait_exit(std::chrono::seconds(15)), 0) << b->process().stderr_text();
}

TEST_F(EtcdState, ARestartedGatewayGetsPhasesAndHistoryBack) {
  json phases;
  json history;
  {
    auto gw = start();
    ASSERT_EQ(post_phase(gw->port(), change_body(R"({"phase":"cut"})", R"("eu")")).status, 200);
    ASSERT_EQ(post_phase(gw->port(), change_body(R"({"phase":"off"})")).status, 200);
    phases = get_json(gw->port(), "/control/phase");
    history = get_json(gw->port(), "/control/history");
  }
  auto again = start(false);
  EXPECT_NE(again->process().stdout_text().find("(phases from the store: 2 routes, 2 transitions)"),
            std::string::npos)
      << again->process().stdout_text();
  EXPECT_EQ(get_json(again->port(), "/control/phase"), phases);
  EXPECT_EQ(get_json(again->port(), "/control/history"), history);
}

TEST_F(EtcdState, AWatchCutWhileEtcdRunsResumesWithoutMissingAChange) {
  auto a = start();
  Relay relay(etcd_.client_port());
  auto b = start(true, "etcd://127.0.0.1:" + std::to_string(relay.port()) + "/tarvo/test");
  ASSERT_EQ(post_phase(a->port(), change_body(R"({"phase":"canary","percent":1})")).status, 200);
  ASSERT_TRUE(wait_for_default_phase(b->port(), {{"phase", "canary"}, {"percent", 1}}));

  relay.cut_and_refuse();
  ASSERT_TRUE(b->process().wait_for_stderr("state store unreachable", std::chrono::seconds(10)))
      << b->process().stderr_text();
  for (int percent : {2, 3, 4}) {
    ASSERT_EQ(post_phase(a->port(), change_body(R"({"phase":"canary","percent":)" +
                                                std::to_string(percent) + "}"))
                  .status,
              200);
  }
  relay.accept_again();
  // The watch backs off while refused: allow for its longest pause.
  bool caught_up = false;
  const json last{{"phase", "canary"}, {"percent", 4}};
  for (int i = 0; i < 4 && !caught_up; ++i) {
    caught_up = wait_for_default_phase(b->port(), last).has_value();
  }
  ASSERT_TRUE(caught_up) << b->process().stderr_text();
  EXPECT_EQ(get_json(b->port(), "/control/history"), get_json(a->port(), "/control/history"));
  EXPECT_EQ(get_json(b->port(), "/control/history").size(), 4u);
}

}  // namespace
}  // namespace tarvo::test
