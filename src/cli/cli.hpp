#pragma once
// The command line: flags into one `Config`, refusals and help as exit outcomes, and the values
// start-up derives from the config (backends, initial phase, key path, banner label).
//
// Start-up calls `cli_outcome(argc, argv)` first; a `CliExit` is printed and ends the process
// before anything is opened or bound. `parse_args` is the same logic without argv.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "router/backend.hpp"
#include "router/phase.hpp"

namespace tarvo::cli {

inline constexpr std::uint16_t default_port = 8787;
inline constexpr std::string_view default_listen = "127.0.0.1";
inline constexpr std::uint32_t default_drain_timeout = 30;
inline constexpr std::uint8_t default_mirror_percent = 100;
inline constexpr std::string_view default_capture_path = "tarvo-captures.log";
inline constexpr std::chrono::nanoseconds default_client_timeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds default_keepalive_timeout = std::chrono::seconds(75);
inline constexpr std::chrono::milliseconds default_connect_timeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds default_upstream_idle_timeout = std::chrono::minutes(5);

// --state: where phases and their history are kept beyond this process's memory.
struct SqliteState {  // sqlite:<path>, one file that the gateways of one host may share
  std::string path;
  bool operator==(const SqliteState&) const = default;
};
struct EtcdEndpoint {
  std::string host;  // a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 0;
  bool operator==(const EtcdEndpoint&) const = default;
};
struct EtcdState {  // etcd://<host>:<port>[,<host>:<port>...]/<prefix>
  std::vector<EtcdEndpoint> endpoints;
  std::string prefix;  // begins with "/", never ends with one: "/tarvo/prod"
  bool operator==(const EtcdState&) const = default;
};
using StateLocation = std::variant<SqliteState, EtcdState>;

// Reads a --state value; the error says what is wrong with it.
std::variant<StateLocation, std::string> parse_state_location(std::string_view url);

// Which credential the candidate gets: its own (TARVO_CANDIDATE_API_KEY, or none), or the
// client's `authorization`, which was issued for the upstream.
enum class CandidateAuthMode { own, client };

struct Config {
  std::string upstream;  // never empty once parsing succeeded
  std::optional<std::string> upstream_model;
  std::optional<std::string> candidate;
  std::optional<std::string> candidate_model;
  std::optional<std::string> capture = std::string(default_capture_path);  // none: capture off
  std::optional<std::string> key;
  std::uint16_t port = default_port;
  // --listen: the address to listen on, an IPv4 or IPv6 literal (without brackets).
  std::string listen = std::string(default_listen);
  // --pass-through: other requests under /v1/ go to the incumbent as they are.
  bool pass_through = false;
  // Seconds that requests in flight may run on after SIGTERM or SIGINT; 0: cut at once.
  std::uint32_t drain_timeout = default_drain_timeout;
  std::uint8_t percent = 0;  // always 0 after a successful parse
  bool percent_given = false;  // --percent was on the command line (start-up checks the store)
  std::optional<StateLocation> state;  // --state; none: phases live in memory only
  // --mirror-percent: the share of requests mirrored in phases that mirror, by bucketing key.
  std::uint8_t mirror_percent = default_mirror_percent;
  std::chrono::nanoseconds client_timeout = default_client_timeout;        // --client-timeout
  std::chrono::nanoseconds keepalive_timeout = default_keepalive_timeout;  // --keepalive-timeout
  std::optional<std::size_t> max_connections;  // none: from the open-file limit, at start
  // --candidate-auth
  CandidateAuthMode candidate_auth = CandidateAuthMode::own;
  // Every outbound request: connecting (--connect-timeout); served and mirrored requests:
  // nothing received from the backend for this long (--upstream-idle-timeout).
  std::chrono::milliseconds connect_timeout = default_connect_timeout;
  std::chrono::milliseconds upstream_idle_timeout = default_upstream_idle_timeout;

  bool operator==(const Config&) const = default;
};

// `-h` or `--help` was met before any failure.
struct Help {
  bool operator==(const Help&) const = default;
};

// `--version` was met before any failure.
struct Version {
  bool operator==(const Version&) const = default;
};

// A refused command line; `message` is printed after "error: ".
struct Refusal {
  std::string message;
  bool operator==(const Refusal&) const = default;
};

using ParseOutcome = std::variant<Config, Help, Version, Refusal>;

// Parses the arguments (program name excluded), left to right, stopping at the first failure.
ParseOutcome parse_args(std::vector<std::string> args);

// The usage text, ending in one newline.
std::string_view usage_text();

// What the process prints and its exit status when it stops at the command line.
struct CliExit {
  int status;
  std::string to_stdout;
  std::string to_stderr;

  bool operator==(const CliExit&) const = default;
};

// Help: usage on stdout, status 0. Version: "tarvo-gateway <version>\n" on stdout, status 0.
// Refusal: "error: <msg>\n\n<usage>\n" on stderr, status 2.
std::variant<Config, CliExit> cli_outcome(int argc, char** argv);

// Derived values, for a config that parsed.
router::Backend incumbent_backend(const Config& cfg);
// The candidate, or a copy of the incumbent (named "incumbent") when none was given.
router::Backend candidate_backend(const Config& cfg);
// Shadow with a candidate, off without.
router::Phase initial_phase(const Config& cfg);
// The listen address and port as a URL's authority: 127.0.0.1:8787, [::1]:8787.
std::string listen_authority(const Config& cfg);
// The banner's label for a gateway started with a candidate.
std::string_view banner_phase_label();
// The key file path when capture is on (none when it is off): `key` when given, otherwise the
// capture path with its extension replaced by "key".
std::optional<std::string> key_path(const Config& cfg);
// The extension rule alone: a.b.log → a.b.key, /srv/cap → /srv/cap.key, .hidden → .hidden.key;
// a path with no final file name ("", "/", "x/..") comes back unchanged.
std::string key_path_for(std::string_view capture_path);

}  // namespace tarvo::cli
