// Start-up, in order: logger, command line, backends and router, outbound client, state,
// capture, banner, bind (on --listen, 127.0.0.1 by default), routes, serve. Every line of the banner is flushed as it is printed.
// The first SIGTERM or SIGINT stops the gateway cleanly (SignalWatch): drain, mirrors, the
// capture backlog written and synced, INFO "stopped", status 0.
#include "main/serve.hpp"

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "capture/store/capture_store.hpp"
#include "cli/cli.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "gateway/app_state.hpp"
#include "gateway/route_table.hpp"
#include "http/client/client.hpp"
#include "http/client/deadlines.hpp"
#include "http/drain.hpp"
#include "http/server.hpp"
#include "control/control_surface.hpp"
#include "control/state_store.hpp"
#include "router/router.hpp"
#include "runtime/workers.hpp"
#include "state/etcd_store.hpp"
#include "state/sqlite_store.hpp"

namespace tarvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void print(std::string_view text) {
  std::cout << text << std::flush;
}

void print_error(std::string_view text) {
  log::flush();  // log lines emitted before it come first
  std::cerr << text << std::flush;
}

// A path in quoted, escaped form (as log fields write text), for the start-up errors.
std::string quoted(const std::filesystem::path& path) {
  return log::Field("path", path.native()).value;
}

constexpr std::string_view capture_hint =
    "       pass --no-capture to run as a plain proxy instead.\n";

// Whether `error` is the store's Io error with `context`.
bool refers_to(const capture::StoreError& error, std::string_view context) {
  const auto* io = std::get_if<capture::StoreError::Io>(&error.form());
  return io != nullptr && io->context == context;
}

// For a key that others may read or write, the line that says how to mend it; empty otherwise.
std::string key_fix(const capture::StoreError& error, const std::filesystem::path& key_path) {
  if (!refers_to(error, capture::key_permissions_context)) return {};
  return "       other users can read or write this key; keep it to its owner with: chmod 600 " +
         quoted(key_path) + "\n";
}

// Whether a configured backend is reached over TLS (a redirect may still lead there later).
bool uses_tls(const cli::Config& config) {
  auto https = [](std::string_view url) {
    return url.size() >= 8 && ascii_iequals(url.substr(0, 8), "https://");
  };
  return https(config.upstream) || (config.candidate && https(*config.candidate));
}

// Step 7, capture: the key first (so a key failure is reported before the log is touched),
// then the log, opened once under the store's lock; the store is attached only when both
// worked. Returns false (after printing why) when either cannot be had.
bool start_capture(const cli::Config& config, gateway::AppState& state,
                   std::shared_ptr<capture::CaptureStore>& attached) {
  if (!config.capture) {
    print("  capture   off (--no-capture)\n");
    return true;
  }
  const std::filesystem::path log_path = *config.capture;
  const std::filesystem::path key_path = *cli::key_path(config);
  auto key = capture::CaptureStore::load_or_create_key(key_path);
  if (!key) {
    print_error("error: cannot create or read the capture key at " + quoted(key_path) + ": " +
                key.error().message() + "\n" + key_fix(key.error(), key_path) +
                std::string(capture_hint));
    return false;
  }
  auto store = std::make_shared<capture::CaptureStore>(log_path, *key);
  sodium_memzero(key->data(), key->size());
  if (auto opened = store->open(); !opened) {
    if (refers_to(opened.error(), capture::foreign_key_context)) {
      print_error("error: the capture log at " + quoted(log_path) +
                  " does not open with the key at " + quoted(key_path) +
                  ": it was written with another key, and appending would mix two keys in one "
                  "log; nothing was changed.\n       pass the log's own key with --key, or move "
                  "the log away to start a new one.\n" +
                  std::string(capture_hint));
      return false;
    }
    print_error("error: the capture log at " + quoted(log_path) +
                " is not writable: " + opened.error().message() + "\n" + std::string(capture_hint));
    return false;
  }
  print("  capture   " + log_path.string() + " (key: " + key_path.string() + ")\n");
  attached = store;
  state.attach_capture(std::move(store));
  return true;
}

Result<std::shared_ptr<control::StateStore>, control::StoreFailure> open_store(
    const cli::StateLocation& location) {
  if (const auto* sqlite = std::get_if<cli::SqliteState>(&location)) {
    auto store = state::SqliteStore::open(sqlite->path);
    if (!store.ok()) return Err{std::move(store).error()};
    return std::shared_ptr<control::StateStore>(std::move(store).value());
  }
  const auto& etcd = std::get<cli::EtcdState>(location);
  std::vector<state::EtcdEndpoint> endpoints;
  for (const auto& e : etcd.endpoints) endpoints.push_back({e.host, e.port});
  auto store = state::EtcdStore::create(std::move(endpoints), etcd.prefix);
  if (!store.ok()) return Err{std::move(store).error()};
  return std::shared_ptr<control::StateStore>(std::move(store).value());
}

// --state: opens the store, writes the start phase unless it holds a default phase already,
// loads every phase and the history into the local copy and prints the banner's state line.
// Returns false (after printing why) when the gateway cannot start on it.
bool start_state(const cli::Config& config, gateway::AppState& state, const router::Phase& start) {
  if (!config.state) return true;
  auto opened = open_store(*config.state);
  if (!opened.ok()) {
    print_error("error: cannot open the state store: " + opened.error().reason + "\n");
    return false;
  }
  std::shared_ptr<control::StateStore> store = std::move(opened).value();
  auto seeded = store->seed_default(start);
  if (!seeded.ok()) {
    print_error("error: the state store " + store->where() + " is unavailable: " +
                seeded.error().reason + "\n");
    return false;
  }
  if (!*seeded && config.percent_given) {
    print_error("error: --percent has no effect here: the state store " + store->where() +
                " already holds the phases, which only POST /control/phase changes; omit "
                "--percent\n");
    return false;
  }
  control::ControlSurface& surface = state.control();
  surface.attach_store(store);
  if (auto loaded = surface.catch_up(); !loaded.ok()) {
    print_error("error: the state store " + store->where() + " is unavailable: " +
                loaded.error().reason + "\n");
    return false;
  }
  const std::size_t routes = state.router().lock_shared()->phases().size();
  const std::size_t transitions = state.control().transitions().size();
  print("  state     " + store->where() +
        (*seeded ? std::string(" (start phase written to the store)")
                 : " (phases from the store: " + std::to_string(routes) + " route" +
                       (routes == 1 ? "" : "s") + ", " + std::to_string(transitions) +
                       " transition" + (transitions == 1 ? "" : "s") + ")") +
        "\n");
  surface.follow_store();
  return true;
}

// The connection cap when none was given: the open-file limit raised as far as the system lets
// this process, and 80% of that, leaving the rest for backends, captures and the runtime.
std::size_t default_connection_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 * 8 / 10;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return std::max<std::size_t>(1, static_cast<std::size_t>(usable) * 8 / 10);
}

// Visible ASCII, space and tab only: the candidate's key goes into a header line as it is.
// The banner's words for what the candidate receives (never the key itself).
std::string_view candidate_auth_text(const gateway::CandidateAuth& auth) {
  switch (auth.kind) {
    case gateway::CandidateAuth::Kind::key:
      return "bearer key from TARVO_CANDIDATE_API_KEY (the client's authorization is not sent)";
    case gateway::CandidateAuth::Kind::client:
      return "the client's authorization header (--candidate-auth client)";
    case gateway::CandidateAuth::Kind::none:
      break;
  }
  return "none (the client's authorization goes to the upstream only)";
}

// The process's signals, watched on worker loop 0 (so the handlers are ordinary code, not
// signal handlers). The first SIGTERM or SIGINT begins the drain; once the connections have
// settled and the mirrors in flight have ended (or the deadline has passed), the workers stop.
// A second one ends the process at once through the signal's default action. SIGHUP reopens
// the capture log on the blocking pool.
struct SignalWatch : std::enable_shared_from_this<SignalWatch> {
  SignalWatch(runtime::Workers& w, gateway::AppState& s, std::shared_ptr<http::Drain> d,
              std::shared_ptr<capture::CaptureStore> st, std::chrono::seconds t)
      : signals(w.at(0), SIGTERM, SIGINT, SIGHUP),
        workers(w),
        state(s),
        drain(std::move(d)),
        store(std::move(st)),
        timeout(t) {}

  void arm() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      self->on_signal(sig);
    });
  }

  void on_signal(int sig) {
    if (sig == SIGHUP) {
      if (store) {
        asio::post(state.blocking_pool(), [store = store] {
          if (auto reopened = store->reopen(); !reopened) {
            log::warn(log_target, "capture log not reopened",
                      {{"error", reopened.error().message()}});
          }
        });
      }
      arm();
      return;
    }
    if (stopping) {
      // The default action, as if no handler had been installed: status 128 + the signal.
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      std::_Exit(128 + sig);
    }
    stopping = true;
    frames_at_stop = store ? store->frames_written() : 0;
    deadline = std::chrono::steady_clock::now() + timeout;
    drain->on_settled([self = shared_from_this()] {
      asio::post(self->workers.at(0), [self] { self->wait_for_mirrors(); });
    });
    drain->begin(timeout, workers.at(0).get_executor());
    arm();
  }

  void wait_for_mirrors() {
    if (state.mirrors().in_flight() == 0 || std::chrono::steady_clock::now() >= deadline) {
      workers.stop();
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(workers.at(0), std::chrono::milliseconds(20));
    timer->async_wait([timer, self = shared_from_this()](const boost::system::error_code&) {
      self->wait_for_mirrors();
    });
  }

  static constexpr std::string_view log_target = "tarvo_gateway::serve";
  asio::signal_set signals;
  runtime::Workers& workers;
  gateway::AppState& state;
  std::shared_ptr<http::Drain> drain;
  std::shared_ptr<capture::CaptureStore> store;
  std::chrono::seconds timeout;
  bool stopping = false;
  std::uint64_t frames_at_stop = 0;
  std::chrono::steady_clock::time_point deadline;
};

int run_gateway(int argc, char** argv) {
  // A write to a peer or a pipe (the log's reader) that has gone must fail as an error, never
  // end the process. Termination and hang-up signals are watched once serving (SignalWatch).
  std::signal(SIGPIPE, SIG_IGN);
  log::init();

  auto outcome = cli::cli_outcome(argc, argv);
  if (auto* exit = std::get_if<cli::CliExit>(&outcome)) {
    if (!exit->to_stdout.empty()) print(exit->to_stdout);
    if (!exit->to_stderr.empty()) print_error(exit->to_stderr);
    return exit->status;
  }
  const cli::Config config = std::get<cli::Config>(std::move(outcome));

  router::Router router(cli::incumbent_backend(config), cli::candidate_backend(config),
                        cli::initial_phase(config), config.mirror_percent);

  auto client = http::HttpClient::create();
  std::optional<std::string> client_error;
  if (!client.ok()) {
    client_error = client.error();
  } else if (uses_tls(config)) {
    if (auto roots = http::HttpClient::load_trusted_roots(); !roots) client_error = roots.error();
  }
  if (client_error) {
    print_error("error: " + *client_error + "\n");
    return 1;
  }

  http::set_deadlines({config.connect_timeout, config.upstream_idle_timeout});
  auto state = std::make_shared<gateway::AppState>(std::move(router), client.value());

  // The candidate's credential: checked before anything is opened, never printed.
  const char* candidate_key = std::getenv("TARVO_CANDIDATE_API_KEY");
  if (config.candidate && config.candidate_auth == cli::CandidateAuthMode::own &&
      candidate_key != nullptr && !ascii_printable(candidate_key)) {
    print_error(
        "error: TARVO_CANDIDATE_API_KEY holds a character that cannot be sent in a header\n");
    return 2;
  }
  state->set_candidate_auth(gateway::CandidateAuth::choose(
      config.candidate_auth == cli::CandidateAuthMode::client, candidate_key));

  std::shared_ptr<capture::CaptureStore> store;
  if (!start_capture(config, *state, store)) return 2;
  if (!start_state(config, *state, cli::initial_phase(config))) return 2;

  print("  upstream  " + config.upstream + "\n");
  if (config.candidate) {
    print("  candidate " + *config.candidate + "  [" + std::string(cli::banner_phase_label()) +
          "]\n");
    print("  candidate auth  " + std::string(candidate_auth_text(state->candidate_auth())) + "\n");
  }
  const std::string address = cli::listen_authority(config);
  print("  listening http://" + address + "\n  point your base_url at http://" + address +
        "/v1 and nothing else changes.\n\n");

  runtime::Workers workers(runtime::Workers::default_count());
  state->mirrors().set_loop(workers.background());
  tcp::acceptor listener(workers.at(0));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(config.listen, ec), config.port);
  if (!ec) listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    print_error("error: cannot bind " + address + ": " + ec.message() + "\n");
    return 2;
  }

  auto routes = std::make_shared<const http::HandlerTable>(gateway::app(state, config.pass_through));
  const http::ServerSettings server_settings{
      config.client_timeout, config.keepalive_timeout,
      config.max_connections ? *config.max_connections : default_connection_cap(),
      state->server_counters()};
  auto drain = std::make_shared<http::Drain>();
  auto watch = std::make_shared<SignalWatch>(workers, *state, drain, store,
                                             std::chrono::seconds(config.drain_timeout));
  watch->arm();
  boost::system::error_code failure =
      http::serve(listener, workers, routes, server_settings, drain);
  if (failure) {
    print_error("error: " + failure.message() + "\n");
    return 1;
  }
  // Stopped by a signal. Still watched: a second one ends the process at once, now through the
  // default action itself, while the capture backlog is written and synced.
  watch->signals.cancel();
  watch->signals.clear();
  state->blocking_pool().join();
  if (store) {
    if (auto synced = store->sync(); !synced) {
      log::warn(SignalWatch::log_target, "capture log not synced",
                {{"error", synced.error().message()}});
    }
  }
  const http::Drain::Counts counts = drain->counts();
  const std::uint64_t captures = store ? store->frames_written() - watch->frames_at_stop : 0;
  log::info(SignalWatch::log_target, "stopped",
            {{"requests_drained", static_cast<unsigned long long>(counts.drained)},
             {"requests_cut", static_cast<unsigned long long>(counts.cut)},
             {"captures_written", static_cast<unsigned long long>(captures)}});
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  try {
    return run_gateway(argc, argv);
  } catch (const std::exception& e) {
    print_error(std::string("error: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace tarvo
