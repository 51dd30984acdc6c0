/*
 * Keeps routing phases and their history in etcd and tells the gateway when they change. The
 * public methods block: run() spawns a coroutine on the loop thread, and its requests go through
 * call(), which moves on to another endpoint when one fails. Reading and committing both start
 * from snapshot(), and a commit succeeds only if the head key is still as that snapshot saw it.
 * The watch stays on the same loop but calls nobody back about changes there: wake() sets a flag
 * under notify_mutex and a second thread runs the callback, which can then read the store without
 * blocking the loop. Shutdown therefore ends that second thread first and the loop last.
 */
#include "state/etcd_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/limits.hpp"
#include "control/change_check.hpp"

namespace tarvo::state {
namespace {

namespace asio = boost::asio;
using control::StoreFailure;
using nlohmann::json;

// etcd's JSON writes 64-bit integers as strings and leaves out zero values.
std::uint64_t number(const json& object, const char* key) {
  // A missing key, text that is no number and a number too large for 64 bits all come back as 0,
  // the same as a value etcd left out. A null `object` works too, since find() on it gives end().
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_string()) {
    try {
      return std::stoull(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The end of the range of every key that begins with `prefix`: its last byte raised by one.
std::string prefix_end(std::string prefix) {
  // "/gw/phase/" becomes "/gw/phase0", because '0' follows '/' in ASCII. A last byte of 0xff
  // cannot be raised, so it is dropped and the byte before it is raised instead: "a\xff" gives
  // "b". The unsigned view matters, as a signed char would hold 0xff as -1 and pass the test.
  while (!prefix.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xff) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  // Reached when the prefix is empty or all 0xff. etcd reads a range end of one zero byte as
  // "every key from the start key on".
  return std::string(1, '\0');
}

// Zero padding makes byte order equal numeric order, so a key range over the history is a range of
// positions: 42 becomes "00000000000000000042". Twenty digits hold the largest 64-bit value, and
// the width must not change once keys are stored.
std::string seq_key(std::uint64_t seq) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
  return digits;
}

// One stored pair, with the base64 already removed. `mod_revision` is the store revision that last
// wrote the key, which commit() compares against.
struct Kv {
  std::string key;
  std::string value;
  std::uint64_t mod_revision = 0;
};

// The result of one range read. A key that does not exist gives an empty `kvs`, not a failure, so
// callers have to check for it.
struct Range {
  std::uint64_t revision = 0;  // of the store when it was read
  std::vector<Kv> kvs;
};

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The length sodium gives counts a closing NUL, which std::string does not need: "a" asks for 5
  // bytes, is written as "YQ==" plus NUL, and ends up 4 long. Empty input gives an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Gives nullopt when the text is not valid padded base64. With no end pointer passed, sodium also
// refuses text it could not read to its end. The buffer is a little larger than needed and is cut
// to the real length: "YQ==" gets 6 bytes and keeps 1.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Holds all the state, shared by the callers' threads, the loop thread and the notifier thread.
// Coroutines run on the loop thread alone, so what only they touch needs no lock; the flags the
// threads share are under notify_mutex.
struct EtcdStore::Impl {
  // The thread starts in the body, when all the members it may use are constructed. `work` keeps
  // loop.run() from returning while no coroutine is pending.
  Impl(std::vector<EtcdEndpoint> e, std::string p, http::HttpClient c)
      : endpoints(std::move(e)), prefix(std::move(p)), client(c), work(loop.get_executor()) {
    loop_thread = std::thread([this] { loop.run(); });
  }
  ~Impl() { stop(); }

  // The order matters. The notifier may be inside changed(), waiting in run() for a result, so it
  // is joined while the loop still runs; stopping the loop first would leave it waiting for good.
  // The joinable() checks let the destructor call this again after stop_watching(). It joins both
  // threads, so it must not be called from either of them.
  void stop() {
    {
      // Setting the flag under the mutex keeps the notifier from missing it between testing its
      // condition and going to sleep.
      std::lock_guard hold(notify_mutex);
      stopping = true;
    }
    notify_changed.notify_all();
    if (notifier.joinable()) notifier.join();
    work.reset();
    loop.stop();
    if (loop_thread.joinable()) loop_thread.join();
  }

  // Cluster names sit one level deeper, so a cluster named "default" does not collide with the
  // default route's key.
  std::string phase_key(const std::optional<std::string>& cluster) const {
    return cluster ? prefix + "/phase/cluster/" + *cluster : prefix + "/phase/default";
  }

  // Runs `make()` on the loop and waits for its result (never call it on the loop's thread).
  template <class T, class Make>
  T run(Make make) {
    // The coroutine borrows this promise by reference, which works because the caller stays in
    // this frame until the result arrives.
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(
        loop,
        [&promise, make = std::move(make)]() mutable -> asio::awaitable<void> {
          try {
            promise.set_value(co_await make());
          } catch (const std::exception& e) {
            // An exception, such as the one the JSON library throws for a field of the wrong type,
            // turns into an ordinary StoreFailure here. T must therefore be a Result whose error
            // is StoreFailure.
            promise.set_value(T(Err{StoreFailure{std::string("etcd: ") + e.what()}}));
          }
        },
        asio::detached);
    return result.get();
  }

  // One request to /v3/<path>, trying every endpoint in turn from the last that answered.
  asio::awaitable<Result<json, StoreFailure>> call(const char* path, json body) {
    std::string last_error;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      // With three endpoints and `current` staying at 2, the order is 2, 0, 1. The modulo needs a
      // non-empty list, which create() ensures.
      const std::size_t at = (current + i) % endpoints.size();
      http::OutboundRequest request;
      request.method = "POST";
      request.url = "http://" + endpoints[at].host + ":" + std::to_string(endpoints[at].port) +
                    "/v3/" + std::string(path);
      request.headers = {{"content-type", "application/json"}};
      request.body = body.dump();
      request.time_limit = limits::state_request_limit;
      auto started = co_await client.start(std::move(request));
      if (!started.ok()) {
        last_error = started.error().message;
        continue;
      }
      auto text = co_await started->body.read_all(limits::state_answer_bytes);
      if (!text.ok()) {
        last_error = text.error().message;
        continue;
      }
      // Parsing without exceptions gives a discarded value for bad JSON. That value is not an
      // object, so the message below falls back to the first 200 bytes of the answer.
      json answer = json::parse(*text, nullptr, false);
      if (started->status != 200 || answer.is_discarded() || !answer.is_object()) {
        const std::string message =
            answer.is_object() && answer.contains("error") && answer["error"].is_string()
                ? answer["error"].get<std::string>()
                : text->substr(0, 200);
        last_error = "etcd answered " + std::to_string(started->status) + ": " + message;
        continue;
      }
      // Moved only after a good answer, so the next request starts with the endpoint that gave it.
      current = at;
      co_return answer;
    }
    co_return Err{StoreFailure{"etcd at " + endpoint_list() + " did not answer: " + last_error}};
  }

  std::string endpoint_list() const {
    std::string out;
    for (const auto& e : endpoints) {
      if (!out.empty()) out += ',';
      out += e.host + ":" + std::to_string(e.port);
    }
    return out;
  }

  // Keys from `key` up to `end` (empty: `key` alone), at `revision` (0: the newest). Callers
  // pass named strings: g++ 12 mishandles temporaries with destructors in a co_await.
  asio::awaitable<Result<Range, StoreFailure>> range(const std::string& key, const std::string& end,
                                                     std::uint64_t revision) {
    json body{{"key", base64_encode(key)}};
    if (!end.empty()) body["range_end"] = base64_encode(end);
    // Sent as a string, the way etcd's JSON carries 64-bit integers.
    if (revision != 0) body["revision"] = std::to_string(revision);
    auto answer = co_await call("kv/range", std::move(body));
    if (!answer.ok()) co_return Err{std::move(answer).error()};
    Range out;
    // If the header is missing, operator[] adds a null and number() turns it into 0.
    out.revision = number((*answer)["header"], "revision");
    if (auto kvs = answer->find("kvs"); kvs != answer->end() && kvs->is_array()) {
      for (const json& kv : *kvs) {
        // The defaults cover fields etcd leaves out: a key stored with an empty value arrives with
        // no "value" at all.
        auto k = base64_decode(kv.value("key", std::string()));
        auto v = base64_decode(kv.value("value", std::string()));
        if (!k || !v) co_return Err{StoreFailure{"etcd answered a key or value that is not base64"}};
        out.kvs.push_back({std::move(*k), std::move(*v), number(kv, "mod_revision")});
      }
    }
    co_return out;
  }

  // Every phase and the head, read at one revision.
  struct Snapshot {
    std::uint64_t revision = 0;
    std::vector<router::PhaseEntry> phases;  // the default first, clusters in byte order
    std::uint64_t head = 0;
    std::uint64_t head_mod_revision = 0;
  };

  asio::awaitable<Result<Snapshot, StoreFailure>> snapshot() {
    const std::string phases_from = prefix + "/phase/";
    const std::string phases_end = prefix_end(phases_from);
    auto phases = co_await range(phases_from, phases_end, 0);
    if (!phases.ok()) co_return Err{std::move(phases).error()};
    const std::string head_key = prefix + "/head";
    const std::string none;
    // Reading the head at the revision of the phases makes both parts describe the same moment,
    // even if a commit lands between the two requests.
    auto head = co_await range(head_key, none, phases->revision);
    if (!head.ok()) co_return Err{std::move(head).error()};
    Snapshot out;
    out.revision = phases->revision;
    const std::string default_key = phase_key(std::nullopt);
    const std::string cluster_from = prefix + "/phase/cluster/";
    // "cluster" sorts before "default", so the default's phase arrives after the clusters' and is
    // inserted at the front, where commit() expects it. Each value is parsed before its key is
    // looked at, so one unreadable phase fails the whole snapshot.
    for (const Kv& kv : phases->kvs) {
      auto phase = router::phase_from_text(kv.value);
      if (!phase.ok()) co_return Err{StoreFailure{"a stored phase does not read: " + phase.error()}};
      if (kv.key == default_key) {
        out.phases.insert(out.phases.begin(), {std::nullopt, *phase});
      } else if (kv.key.rfind(cluster_from, 0) == 0) {
        out.phases.push_back({kv.key.substr(cluster_from.size()), *phase});
      }
    }
    // With no head key, both numbers stay 0. etcd also takes 0 as the mod revision of a key that
    // does not exist, so the first commit passes its condition only while there is still no head.
    if (!head->kvs.empty()) {
      try {
        out.head = std::stoull(head->kvs[0].value);
      } catch (const std::exception&) {
        co_return Err{StoreFailure{"the head key does not hold a number"}};
      }
      out.head_mod_revision = head->kvs[0].mod_revision;
    }
    co_return out;
  }

  // Returns all current phases plus the transitions after position `after`. With `after` at 5 and
  // the head at 8 it reads entries 6, 7 and 8. When the head is not beyond `after`, the history is
  // not read and the position stays at `after`.
  asio::awaitable<Result<control::StoredState, StoreFailure>> read(std::uint64_t after) {
    auto snap = co_await snapshot();
    if (!snap.ok()) co_return Err{std::move(snap).error()};
    control::StoredState state;
    state.phases = std::move(snap->phases);
    state.position = std::max(after, snap->head);
    if (snap->head > after) {
      const std::string history = prefix + "/history/";
      const std::string first = history + seq_key(after + 1);
      const std::string end = prefix_end(history);
      // Read at the snapshot's revision, so a transition committed since then does not appear
      // beside older phases and an older position.
      auto found = co_await range(first, end, snap->revision);
      if (!found.ok()) co_return Err{std::move(found).error()};
      for (const Kv& kv : found->kvs) {
        auto transition = control::transition_from_text(kv.value);
        if (!transition.ok()) {
          co_return Err{StoreFailure{"a stored transition does not read: " + transition.error()}};
        }
        state.transitions.push_back(std::move(transition).value());
      }
    }
    co_return state;
  }

  static json put(const std::string& key, const std::string& value) {
    return json{{"request_put", {{"key", base64_encode(key)}, {"value", base64_encode(value)}}}};
  }

  // Gives true if this call wrote the phase and false if one was already there. Head and history
  // are left alone, so in a new store the first commit takes position 1.
  asio::awaitable<Result<bool, StoreFailure>> seed(router::Phase phase) {
    const std::string key = phase_key(std::nullopt);
    // Written only while the key has no version, that is, does not exist.
    json txn{{"compare", json::array({{{"key", base64_encode(key)},
                                       {"target", "VERSION"},
                                       {"result", "EQUAL"},
                                       {"version", "0"}}})},
             {"success", json::array({put(key, router::write_phase(phase))})}};
    auto answer = co_await call("kv/txn", std::move(txn));
    if (!answer.ok()) co_return Err{std::move(answer).error()};
    co_return answer->value("succeeded", false);
  }

  using Outcome = Result<control::Committed, control::ControlError>;

  // The two result layers differ: an outer error means the store failed, an inner one that
  // check_change() refused the change. A refusal returns at once, while a lost race starts over
  // with a fresh snapshot, so the change is checked again against the phase that is then current.
  asio::awaitable<Result<Outcome, StoreFailure>> commit(control::PhaseChange change,
                                                        std::uint64_t at) {
    for (int attempt = 0; attempt < limits::state_commit_attempts; ++attempt) {
      auto snap = co_await snapshot();
      if (!snap.ok()) co_return Err{std::move(snap).error()};
      std::optional<router::Phase> from;
      for (const auto& entry : snap->phases) {
        // A cluster without a phase of its own starts from the default's phase; a matching cluster
        // entry replaces that value and ends the search.
        if (!entry.cluster) from = from.value_or(entry.phase);
        if (entry.cluster && change.cluster && *entry.cluster == *change.cluster) {
          from = entry.phase;
          break;
        }
      }
      // The test on the first entry catches a store that holds cluster phases but no default,
      // where `from` may still have been set by the cluster's own entry.
      if (!from || snap->phases.empty() || snap->phases[0].cluster) {
        co_return Err{StoreFailure{"the store holds no phase for the default route"}};
      }
      auto checked = control::check_change(*from, change, at);
      if (!checked.ok()) co_return Outcome(Err{std::move(checked).error()});
      control::Committed committed{std::move(checked).value(), snap->head + 1};
      std::string body;
      committed.transition.append_json(body);
      // Conditioned on the head as read: any change by anyone since then fails it.
      json compare{{"key", base64_encode(prefix + "/head")},
                   {"target", "MOD"},
                   {"result", "EQUAL"},
                   {"mod_revision", std::to_string(snap->head_mod_revision)}};
      // etcd applies the three writes together or not at all. With the head at 7, one transaction
      // stores the phase, history entry 8 and head "8". Rewriting the head in each commit is what
      // makes a rival's condition fail, even when the two change different clusters.
      json txn{{"compare", json::array({compare})},
               {"success", json::array({put(phase_key(change.cluster),
                                            router::write_phase(change.phase)),
                                        put(prefix + "/history/" + seq_key(committed.position),
                                            body),
                                        put(prefix + "/head", std::to_string(committed.position))})}};
      auto answer = co_await call("kv/txn", std::move(txn));
      if (!answer.ok()) co_return Err{std::move(answer).error()};
      // etcd leaves out a false "succeeded", so a missing field counts as a lost race.
      if (answer->value("succeeded", false)) co_return Outcome(std::move(committed));
    }
    co_return Err{StoreFailure{"other instances kept changing phases; try again"}};
  }

  // The watch: one streamed request at a time, resumed from the revision after the last one
  // seen; every answer line with events (and every new stream) wakes the notifier.
  asio::awaitable<void> watch_loop() {
    auto pause = limits::state_poll_interval;
    std::uint64_t last_revision = 0;
    bool reported = false;
    while (!stopping_flag()) {
      const std::string reason = co_await watch_once(last_revision, pause);
      if (stopping_flag()) co_return;
      // Reports the first ending, and after that only a reason that differs from the one before.
      // This runs on the loop thread, so the callback must not use the store's blocking calls:
      // run() would wait for the very thread it is blocking.
      if (!reported || reason != last_reason) unreachable(reason);
      reported = true;
      last_reason = reason;
      asio::steady_timer timer(loop, pause);
      co_await timer.async_wait(asio::use_awaitable);
      // The wait doubles up to the limit. watch_once() sets it back through its reference once a
      // stream is created, so a cut after a working stream is retried after the short pause.
      pause = std::min(pause * 2, limits::state_retry_max);
    }
  }

  // Returns why the stream ended.
  asio::awaitable<std::string> watch_once(std::uint64_t& last_revision,
                                          std::chrono::milliseconds& pause) {
    const std::string from = prefix + "/";
    json create{{"key", base64_encode(from)}, {"range_end", base64_encode(prefix_end(from))}};
    // After revision 41 the new stream starts at 42. At 0 the field is left out and etcd starts
    // from the present; the wake-up on creation then covers what came before.
    if (last_revision != 0) create["start_revision"] = std::to_string(last_revision + 1);
    const EtcdEndpoint& endpoint = endpoints[current % endpoints.size()];
    http::OutboundRequest request;
    request.method = "POST";
    request.url =
        "http://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/v3/watch";
    request.headers = {{"content-type", "application/json"}};
    request.body = json{{"create_request", create}}.dump();
    auto started = co_await client.start(std::move(request));
    if (!started.ok()) {
      // An endpoint that cannot be reached or refuses the watch is passed over next time. A stream
      // that is cut later leaves `current` alone.
      current = (current + 1) % endpoints.size();
      co_return "etcd watch: " + started.error().message;
    }
    if (started->status != 200) {
      current = (current + 1) % endpoints.size();
      co_return "etcd watch answered " + std::to_string(started->status);
    }
    std::string pending;
    while (true) {
      auto piece = co_await started->body.next();
      if (!piece.ok()) co_return "etcd watch cut: " + piece.error().message;
      if (piece->empty()) co_return std::string("etcd watch ended");
      // Pieces need not end where lines do, so the rest of a line waits here for the next piece.
      // The limit keeps a stream without line feeds from growing it without end.
      pending += *piece;
      if (pending.size() > limits::state_watch_line) co_return std::string("etcd watch line too long");
      std::size_t newline = 0;
      while ((newline = pending.find('\n')) != std::string::npos) {
        json line = json::parse(std::string_view(pending).substr(0, newline), nullptr, false);
        // Erased only after parsing, as the parser reads straight from `pending`; the parsed value
        // keeps its own copy.
        pending.erase(0, newline + 1);
        if (line.is_discarded() || !line.contains("result")) continue;
        const json& result = line["result"];
        if (result.value("canceled", false) || number(result, "compact_revision") != 0) {
          last_revision = 0;  // what was missed is read again by catching up
          co_return std::string("etcd watch cancelled");
        }
        if (auto revision = number(result.value("header", json::object()), "revision")) {
          // The maximum keeps the resume point from moving back when a line reports a lower
          // revision.
          last_revision = std::max(last_revision, revision);
        }
        if (result.value("created", false)) {
          pause = limits::state_poll_interval;  // reachable again: catch up whatever was missed
          wake();
        }
        if (result.contains("events")) wake();
      }
    }
  }

  bool stopping_flag() {
    std::lock_guard hold(notify_mutex);
    return stopping;
  }

  void wake() {
    {
      std::lock_guard hold(notify_mutex);
      pending_change = true;
    }
    notify_changed.notify_all();
  }

  void notify_loop() {
    std::unique_lock hold(notify_mutex);
    while (true) {
      notify_changed.wait(hold, [this] { return stopping || pending_change; });
      if (stopping) return;
      // Cleared before the callback runs, so a change that arrives during it sets the flag again
      // and causes another round. Several changes before that point are handled by one call.
      pending_change = false;
      // changed() runs unlocked because it may take long and read the store; the loop thread needs
      // this mutex in wake() and stopping_flag().
      hold.unlock();
      const bool ok = changed();
      hold.lock();
      if (!ok && !stopping) {
        // Try again after a pause unless something else wakes it first.
        notify_changed.wait_for(hold, limits::state_poll_interval * 5, [this] { return stopping; });
        // Makes the next wait return at once, so a failed catch-up is repeated even if no new
        // event arrives.
        pending_change = true;
      }
    }
  }

  std::vector<EtcdEndpoint> endpoints;
  std::string prefix;
  http::HttpClient client;
  std::size_t current = 0;  // the endpoint last answered (on the loop)
  std::string last_reason;
  // Declared before `work`, whose initialiser takes this loop's executor; members are constructed
  // in the order of declaration.
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread loop_thread;

  std::function<bool()> changed;
  std::function<void(const std::string&)> unreachable;
  // Guards `stopping` and `pending_change`. The two callbacks are not under it, since watch() sets
  // them before it starts what uses them.
  std::mutex notify_mutex;
  std::condition_variable notify_changed;
  bool stopping = false;
  bool pending_change = false;
  std::thread notifier;
};

EtcdStore::EtcdStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EtcdStore::~EtcdStore() = default;

Result<std::shared_ptr<EtcdStore>, StoreFailure> EtcdStore::create(
    std::vector<EtcdEndpoint> endpoints, std::string prefix) {
  if (endpoints.empty()) return Err{StoreFailure{"no etcd endpoint given"}};
  // sodium_init() gives 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Err{StoreFailure{"libsodium did not initialise"}};
  auto client = http::HttpClient::create();
  if (!client.ok()) return Err{StoreFailure{client.error()}};
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<EtcdStore>(new EtcdStore(
      std::make_unique<Impl>(std::move(endpoints), std::move(prefix), client.value())));
}

std::string EtcdStore::where() const {
  return "etcd://" + impl_->endpoint_list() + impl_->prefix;
}

Result<bool, StoreFailure> EtcdStore::seed_default(const router::Phase& phase) {
  return impl_->run<Result<bool, StoreFailure>>([this, phase] { return impl_->seed(phase); });
}

Result<control::StoredState, StoreFailure> EtcdStore::read(std::uint64_t after) {
  return impl_->run<Result<control::StoredState, StoreFailure>>(
      [this, after] { return impl_->read(after); });
}

Result<Result<control::Committed, control::ControlError>, StoreFailure> EtcdStore::commit(
    const control::PhaseChange& change, std::uint64_t at) {
  return impl_->run<Result<Impl::Outcome, StoreFailure>>(
      [this, change, at] { return impl_->commit(change, at); });
}

void EtcdStore::watch(std::function<bool()> changed,
                      std::function<void(const std::string&)> unreachable) {
  // Both callbacks must be in place before the thread and the coroutine start, as these use them
  // without a lock. Call this once per store: assigning to `notifier` while it still holds a
  // running thread would terminate the program.
  impl_->changed = std::move(changed);
  impl_->unreachable = std::move(unreachable);
  impl_->notifier = std::thread([impl = impl_.get()] { impl->notify_loop(); });
  asio::co_spawn(
      impl_->loop, [impl = impl_.get()] { return impl->watch_loop(); },
      [](std::exception_ptr) {});
}

void EtcdStore::stop_watching() {
  // Ends the loop thread as well as the watch, so the blocking calls belong before this one: run()
  // needs the loop to produce its result.
  impl_->stop();
}

}  // namespace tarvo::state
