#pragma once
// Phases and their history in etcd (v3), shared by every gateway that names the same prefix,
// spoken through etcd's HTTP/JSON gateway with the gateway's own outbound client:
//
//   POST /v3/kv/range   reads, several at one revision so that they agree
//   POST /v3/kv/txn     writes: a change is one transaction conditioned on the head key's
//                       revision as last read (compare-and-swap), retried from fresh state
//   POST /v3/watch      one streamed answer per watch, a JSON object a line
//
// Keys (bytes, base64 in the API) under the prefix P:
//   P/phase/default            the default route's phase (JSON)
//   P/phase/cluster/<name>     a cluster's phase
//   P/history/<seq, 20 digits> one transition (JSON), in order
//   P/head                     the last seq; the store's position
//
// The client runs on the store's own event loop thread; the blocking calls hand their work to
// it and wait. The watch runs there too and resumes from the last revision it saw after a cut,
// with a growing pause (limits::state_retry_max at most); `changed` is called on a thread of its
// own, so that catching up (which reads the store) never waits on the loop that reads for it.
// Endpoints are tried in the order given, starting with the last one that answered.

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "control/state_store.hpp"
#include "http/client/client.hpp"
#include "router/phase.hpp"

namespace tarvo::state {

struct EtcdEndpoint {
  std::string host;  // a bracketed IPv6 address stays in brackets
  std::uint16_t port = 0;
};

class EtcdStore final : public control::StateStore {
 public:
  // No I/O yet: the first call reaches for the endpoints. `prefix` begins with "/" and does not
  // end with one.
  static Result<std::shared_ptr<EtcdStore>, control::StoreFailure> create(
      std::vector<EtcdEndpoint> endpoints, std::string prefix);
  ~EtcdStore() override;
  EtcdStore(const EtcdStore&) = delete;
  EtcdStore& operator=(const EtcdStore&) = delete;

  [[nodiscard]] std::string where() const override;
  Result<bool, control::StoreFailure> seed_default(const router::Phase& phase) override;
  Result<control::StoredState, control::StoreFailure> read(std::uint64_t after) override;
  Result<Result<control::Committed, control::ControlError>, control::StoreFailure> commit(
      const control::PhaseChange& change, std::uint64_t at) override;
  void watch(std::function<bool()> changed,
             std::function<void(const std::string&)> unreachable) override;
  void stop_watching() override;

 private:
  struct Impl;
  explicit EtcdStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// base64 (the standard alphabet, with padding) as etcd's JSON API writes bytes.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tarvo::state
