/*
 * Turns the command line into a Config, or into text with an exit code, and derives from a Config
 * what start-up needs: the backends, the first phase, the listen authority and the key path.
 * cli_outcome copies argv for parse_args, which hands each flag's value to store and afterwards
 * checks the rules that span several flags. A value that fails its check comes back as a message
 * and ends the parse at once, so a Config is returned only when every argument passed. No file is
 * opened here, and the functions share nothing but constants.
 */
#include "cli/cli.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/limits.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"

namespace tarvo::cli {
namespace {

// The defaults quoted in this text are plain words, not read from Config, so a changed default has
// to be changed here too.
constexpr std::string_view usage =
    "tarvo-gateway \u2014 record traffic on its way to the model you already use\n"
    "\n"
    "USAGE:\n"
    "    tarvo-gateway --upstream <URL> [OPTIONS]\n"
    "\n"
    "REQUIRED:\n"
    "    --upstream <URL>        Where requests go today, e.g. https://api.openai.com/v1\n"
    "\n"
    "OPTIONS:\n"
    "    --port <N>              Listen port (default 8787)\n"
    "    --listen <ADDRESS>      Listen address, IPv4 or IPv6 (default 127.0.0.1)\n"
    "    --upstream-model <NAME> Send this model name upstream instead of the client's\n"
    "    --candidate <URL>       Open model to mirror to; scored, never served\n"
    "    --candidate-model <NAME>\n"
    "    --connect-timeout <S>   Give up connecting to a backend after S seconds (default 10)\n"
    "    --upstream-idle-timeout <S>\n"
    "                            End a request when its backend sends nothing for S seconds\n"
    "                            (default 300)\n"
    "    --candidate-auth <own|client>\n"
    "                            What the candidate is sent as its credential. own (default):\n"
    "                            TARVO_CANDIDATE_API_KEY as a bearer token, or nothing when it\n"
    "                            is unset. client: the client's authorization header, which\n"
    "                            hands the upstream's key to the candidate's host; use it only\n"
    "                            when one credential is meant for both\n"
    "    --percent <0-100>       Serve this share from the candidate (default 0 = shadow)\n"
    "    --mirror-percent <0-100>\n"
    "                            Mirror this share of requests to the candidate, chosen by\n"
    "                            request id (or model), so one key is always treated alike\n"
    "                            (default 100)\n"
    "    --state <URL>           Keep phases and their history in a store that outlives the\n"
    "                            process: sqlite:<path> (one host), or\n"
    "                            etcd://<host>:<port>[,<host>:<port>...]/<prefix> (shared by\n"
    "                            every instance)\n"
    "    --capture <PATH>        Capture log (default ./tarvo-captures.log)\n"
    "    --key <PATH>            Encryption key (default alongside the capture log)\n"
    "    --no-capture            Run as a plain proxy, recording nothing\n"
    "    --client-timeout <S>    Close a client stalled this long mid-request or\n"
    "                            mid-answer (seconds, default 60)\n"
    "    --keepalive-timeout <S> Close a connection idle this long between requests\n"
    "                            (seconds, default 75)\n"
    "    --max-connections <N>   Client connections open at once (default 80% of the\n"
    "                            open-file limit, raised to its maximum)\n"
    "    --drain-timeout <SECONDS>\n"
    "                            On SIGTERM or SIGINT, let requests in flight finish for\n"
    "                            at most this long before cutting them (default 30; 0 cuts\n"
    "                            at once)\n"
    "    --pass-through          Forward every other request under /v1/ (models, embeddings,\n"
    "                            ...) to the upstream as it is; never recorded or captured\n"
    "    --version               Print the version and exit\n"
    "    -h, --help\n"
    "\n"
    "Capture is on by default. Redaction runs inside the write path, so unredacted\n"
    "prompt text never reaches disk; a redaction failure drops the capture rather\n"
    "than storing it.\n";

constexpr std::string_view shadow_label = "shadow \u2014 mirrored and scored, never served";

// A flag with a value must stand both here and in store's chain. Missing here, it is refused as
// unknown; missing there, its value would be dropped without a word. The array's size must match
// the list, since a spare entry would be an empty name that matches an empty argument.
constexpr std::array<std::string_view, 18> value_flags = {
    "--listen",
    "--upstream",        "--upstream-model",
    "--candidate",       "--candidate-model",
    "--percent",         "--port",
    "--capture",         "--key",
    "--client-timeout",  "--keepalive-timeout",
    "--max-connections", "--candidate-auth",
    "--connect-timeout", "--upstream-idle-timeout",
    "--drain-timeout",   "--mirror-percent",
    "--state",
};

// Decimal digits, optionally after one "+", at most `max`. Nothing else is allowed.
std::optional<unsigned> parse_bounded(std::string_view text, unsigned max) {
  // "+80" gives 80, while "+" alone is left empty and "++80" fails at its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With a `max` of 65535, "65536" climbs through 6, 65, 655 and 6553 and is refused at its last
    // digit. Leading zeros do no harm: "0080" is 80.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;  // checked per digit, so the product never overflows
  }
  return value;
}

// Seconds as decimal digits with an optional fraction ("60", "0.25", ".5", "2."), above 0 and at
// most `max_seconds`; nothing else is allowed (no sign, exponent or spaces). Digits past the
// ninth decimal are ignored.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  constexpr std::int64_t max_seconds = 1000000;
  // Without a dot, `whole` is the entire text. A second dot lands in `fraction`, where it is
  // refused as a non-digit.
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
    if (seconds > max_seconds) return std::nullopt;
  }
  std::int64_t nanos = 0;
  // The weight of the first decimal in nanoseconds: "0.25" adds 2 * 100000000 and 5 * 10000000,
  // which makes 250000000. After the ninth digit the integer division brings the weight to 0, so
  // later digits add nothing.
  std::int64_t scale = 100000000;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    nanos += (c - '0') * scale;
    scale /= 10;
  }
  const std::chrono::nanoseconds value =
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  // This refuses "0" and "0.0", a fraction too small to count such as "0.0000000001", and
  // "1000000.5", whose whole part alone passes the check in the loop.
  if (value <= std::chrono::nanoseconds::zero() || value > std::chrono::seconds(max_seconds)) {
    return std::nullopt;
  }
  return value;
}

// An IPv4 or IPv6 literal, an IPv6 one optionally in brackets; without the brackets.
std::optional<std::string> listen_address(std::string_view text) {
  // "[::1]" is stored as "::1"; listen_authority puts the brackets back when it adds the port.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // [1.2.3.4]
  }
  // inet_pton needs a terminated string, which a string_view does not promise. It looks up no
  // names, so "localhost" is refused.
  const std::string literal(text);
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1 ||
      inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    return literal;
  }
  return std::nullopt;
}

// Stores one flag's value; a refusal message when the value does not pass its check.
std::optional<std::string> store(Config& cfg, std::string_view flag, std::string value) {
  // Each branch overwrites what an earlier use of the flag stored, so the last one on the command
  // line wins.
  if (flag == "--upstream") {
    cfg.upstream = std::move(value);
  } else if (flag == "--upstream-model") {
    cfg.upstream_model = std::move(value);
  } else if (flag == "--candidate") {
    cfg.candidate = std::move(value);
  } else if (flag == "--candidate-model") {
    cfg.candidate_model = std::move(value);
  } else if (flag == "--capture") {
    cfg.capture = std::move(value);
  } else if (flag == "--key") {
    cfg.key = std::move(value);
  } else if (flag == "--candidate-auth") {
    if (value == "own") {
      cfg.candidate_auth = CandidateAuthMode::own;
    } else if (value == "client") {
      cfg.candidate_auth = CandidateAuthMode::client;
    } else {
      return "--candidate-auth must be own or client";
    }
  } else if (flag == "--connect-timeout" || flag == "--upstream-idle-timeout") {
    // Rounding up keeps a tiny value from turning into a zero deadline: "0.0001" is 100000 ns and
    // is stored as 1 ms.
    auto seconds = parse_seconds(value);
    if (!seconds)
      return std::string(flag) + " must be a number of seconds above 0 (at most 1000000)";
    // Outbound deadlines are kept in whole milliseconds, rounded up.
    (flag == "--connect-timeout" ? cfg.connect_timeout : cfg.upstream_idle_timeout) =
        std::chrono::ceil<std::chrono::milliseconds>(*seconds);
  } else if (flag == "--listen") {
    auto address = listen_address(value);
    if (!address) {
      return "--listen must be an IPv4 or IPv6 address, such as 127.0.0.1, 0.0.0.0, ::1 or ::";
    }
    cfg.listen = std::move(*address);
  } else if (flag == "--port") {
    // The bound makes the cast to 16 bits exact. 0 passes this check.
    auto port = parse_bounded(value, 65535);
    if (!port) return "--port must be a number";
    cfg.port = static_cast<std::uint16_t>(*port);
  } else if (flag == "--drain-timeout") {
    // Whole seconds, unlike the other timeouts, and 0 is a valid value.
    auto seconds = parse_bounded(value, limits::max_drain_timeout_seconds);
    if (!seconds) {
      return "--drain-timeout must be a number of seconds, at most " +
             std::to_string(limits::max_drain_timeout_seconds);
    }
    cfg.drain_timeout = *seconds;
  } else if (flag == "--percent" || flag == "--mirror-percent") {
    // A value from 101 to 255 parses and is then refused with the same message as text that is no
    // number, so the cast to 8 bits is exact.
    auto percent = parse_bounded(value, 255);
    if (!percent || *percent > 100) return std::string(flag) + " must be 0-100";
    (flag == "--percent" ? cfg.percent : cfg.mirror_percent) = static_cast<std::uint8_t>(*percent);
    // An explicit "--percent 0" leaves the same percent as no flag at all; this mark tells the two
    // apart.
    if (flag == "--percent") cfg.percent_given = true;
  } else if (flag == "--state") {
    auto location = parse_state_location(value);
    // A string in the variant is the reason for a refusal. The flag's name is added here because
    // parse_state_location deals with the location alone.
    if (auto* error = std::get_if<std::string>(&location)) return "--state: " + *error;
    cfg.state = std::get<StateLocation>(std::move(location));
  } else if (flag == "--client-timeout" || flag == "--keepalive-timeout") {
    auto seconds = parse_seconds(value);
    if (!seconds)
      return std::string(flag) + " must be a number of seconds above 0 (at most 1000000)";
    (flag == "--client-timeout" ? cfg.client_timeout : cfg.keepalive_timeout) = *seconds;
  } else if (flag == "--max-connections") {
    auto count = parse_bounded(value, 10000000);
    if (!count || *count == 0) return "--max-connections must be a number from 1 to 10000000";
    cfg.max_connections = *count;
  }
  return std::nullopt;
}

bool same_path(const std::string& a, const std::string& b) {
  // "logs/../x.key" and "x.key" have the same normal form and count as equal.
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// host:port, the host a name, an IPv4 address or a bracketed IPv6 address.
std::optional<EtcdEndpoint> parse_endpoint(std::string_view text) {
  // Splitting at the last colon leaves an IPv6 host whole: "[::1]:2379" gives "[::1]" and "2379".
  // A colon at position 0 is refused, so the host has at least one character for the front() and
  // back() calls below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const auto port = parse_bounded(text.substr(colon + 1), 65535);
  // parse_bounded allows a leading "+", which has no place in an endpoint. A parsed port proves
  // there is a character after the colon, so the index is in range.
  if (!port || *port == 0 || text[colon + 1] == '+') return std::nullopt;
  const bool bracketed = host.front() == '[';
  // Brackets must come as a pair and hold something: "[::1", "::1]" and "[]" are all refused.
  if (bracketed != (host.back() == ']') || (bracketed && host.size() < 3)) return std::nullopt;
  // Colons are allowed only between brackets, so "::1:2379" is refused at its host's first colon.
  // This checks the characters, not the shape of the address.
  for (char c : bracketed ? host.substr(1, host.size() - 2) : host) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!name_char && !(bracketed && c == ':')) return std::nullopt;
  }
  // The host keeps its brackets, unlike the address that listen_address returns.
  return EtcdEndpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace

// Gives the parsed location, or a message that says what is wrong with `url`. The scheme decides
// the branch and is matched by exact, lower-case spelling.
std::variant<StateLocation, std::string> parse_state_location(std::string_view url) {
  constexpr std::string_view sqlite = "sqlite:";
  constexpr std::string_view etcd = "etcd://";
  const std::string expected =
      "expected sqlite:<path> or etcd://<host>:<port>[,<host>:<port>...]/<prefix>";
  if (url.substr(0, sqlite.size()) == sqlite) {
    const std::string_view path = url.substr(sqlite.size());
    if (path.empty()) return "sqlite: needs the path of the database file, e.g. sqlite:state.db";
    // argv strings end at their first NUL, so this concerns a `url` that reaches the function some
    // other way.
    if (path.find('\0') != std::string_view::npos) return "the path holds a NUL character";
    return StateLocation{SqliteState{std::string(path)}};
  }
  if (url.substr(0, etcd.size()) != etcd) return expected;
  std::string_view rest = url.substr(etcd.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return "etcd:// needs a key prefix after the endpoints, e.g. etcd://127.0.0.1:2379/tarvo";
  }
  std::string_view hosts = rest.substr(0, slash);
  // The prefix keeps its leading slash and loses trailing ones. The trim stops at one character,
  // so "/" and "//" both end as "/" and are refused as having no prefix.
  std::string_view prefix = rest.substr(slash);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix == "/") {
    return "etcd:// needs a key prefix after the endpoints, e.g. etcd://127.0.0.1:2379/tarvo";
  }
  EtcdState state;
  state.prefix = std::string(prefix);
  // Takes one endpoint per turn up to the next comma. An empty piece, as in "a:1,,b:2", after a
  // trailing comma or with no hosts at all, fails in parse_endpoint and is quoted in the message
  // as "".
  while (true) {
    const auto comma = hosts.find(',');
    const std::string_view one = hosts.substr(0, comma);
    auto endpoint = parse_endpoint(one);
    if (!endpoint) {
      return "\"" + std::string(one) + "\" is not <host>:<port> (a port from 1 to 65535)";
    }
    state.endpoints.push_back(std::move(*endpoint));
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return StateLocation{std::move(state)};
}

std::string_view usage_text() {
  return usage;
}

// Reads the arguments from left to right and stops at the first one that settles the outcome; the
// checks across flags wait until all are read, so the order of flags does not matter to them.
ParseOutcome parse_args(std::vector<std::string> args) {
  // All arguments are checked before any flag is read, so a bad one is refused even after --help.
  // The message gives its position, counted from 1 without the program's name, rather than its
  // unreadable bytes.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!utf8::valid(args[i])) {
      return Refusal{"argument " + std::to_string(i + 1) + " is not valid UTF-8"};
    }
  }
  Config cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Whatever follows is not looked at: "--help --bogus" gives the help, "--bogus --help" a
    // refusal.
    if (flag == "-h" || flag == "--help") return Help{};
    if (flag == "--version") return Version{};
    if (flag == "--no-capture") {
      // An empty capture path is what turns capture off, and key_path then gives no key either. A
      // later --capture sets the path again.
      cfg.capture.reset();
      continue;
    }
    if (flag == "--pass-through") {
      cfg.pass_through = true;
      continue;
    }
    bool takes_value = false;
    // The whole argument must match, so "--port=80" is an unknown flag; the value has to be the
    // next argument.
    for (auto f : value_flags) takes_value = takes_value || f == flag;
    if (!takes_value) return Refusal{"unknown flag " + flag};
    if (i + 1 == args.size()) return Refusal{flag + " needs a value"};
    // The next argument is the value whatever it looks like: "--capture --key" stores "--key" as
    // the path. Moving it out leaves `flag` intact, as that refers to the element before it, and
    // the extra step below skips the emptied one.
    if (auto refusal = store(cfg, flag, std::move(args[i + 1]))) return Refusal{*refusal};
    ++i;
  }
  // An empty string stands for a missing flag, so an explicit empty --upstream is refused too.
  if (cfg.upstream.empty()) return Refusal{"--upstream is required; there is no default endpoint"};
  if (cfg.percent != 0 && !cfg.candidate) {
    return Refusal{"--percent needs a --candidate to send that share to"};
  }
  // After this check a returned Config has a percent of 0. The missing candidate is tested first
  // so that its more specific message is the one shown.
  if (cfg.percent != 0) {
    return Refusal{
        "--percent cannot move traffic at startup: a candidate is scored in shadow first, and "
        "escalation goes through the control surface, which records a reason and refuses an "
        "unconfirmed increase. Start in shadow (omit --percent) and escalate there."};
  }
  // Appending frames to the key file would destroy the key, so the two must differ. Compared
  // lexically ("./x.key" is "x.key"); nothing on disk is looked at before start-up.
  if (auto key = key_path(cfg); key && same_path(*key, *cfg.capture)) {
    // key_path gives nothing without a capture path, so the dereference in the condition holds.
    // "--capture x.key" without --key ends here, because key_path_for derives "x.key" from it
    // again.
    return Refusal{"the capture key and the capture log would be the same file, " + *key +
                   "; give --key another path"};
  }
  return cfg;
}

std::variant<Config, CliExit> cli_outcome(int argc, char** argv) {
  std::vector<std::string> args;
  // The program's name at index 0 is skipped, and an argc of 0 gives an empty list.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  auto outcome = parse_args(std::move(args));
  if (auto* cfg = std::get_if<Config>(&outcome)) return std::move(*cfg);
  if (std::holds_alternative<Help>(outcome)) return CliExit{0, std::string(usage), ""};
  if (std::holds_alternative<Version>(outcome)) {
    return CliExit{0, "tarvo-gateway " + std::string(version()) + "\n", ""};
  }
  // Refusal is the one outcome left. A new alternative needs its own branch above, or std::get
  // throws. Refusals exit with 2, help and version with 0.
  const auto& refusal = std::get<Refusal>(outcome);
  return CliExit{2, "", "error: " + refusal.message + "\n\n" + std::string(usage) + "\n"};
}

router::Backend incumbent_backend(const Config& cfg) {
  return {"incumbent", cfg.upstream, cfg.upstream_model};
}

router::Backend candidate_backend(const Config& cfg) {
  // Without a candidate the incumbent stands in, name included, so the caller gets a backend
  // either way.
  if (!cfg.candidate) return incumbent_backend(cfg);
  return {"candidate", *cfg.candidate, cfg.candidate_model};
}

router::Phase initial_phase(const Config& cfg) {
  return cfg.candidate ? router::Phase::shadow() : router::Phase::off();
}

std::string listen_authority(const Config& cfg) {
  const bool v6 = cfg.listen.find(':') != std::string::npos;
  return (v6 ? "[" + cfg.listen + "]" : cfg.listen) + ":" + std::to_string(cfg.port);
}

std::string_view banner_phase_label() {
  return shadow_label;
}

std::optional<std::string> key_path(const Config& cfg) {
  // No capture means no key, even when --key was given.
  if (!cfg.capture) return std::nullopt;
  if (cfg.key) return cfg.key;
  return key_path_for(*cfg.capture);
}

// Puts ".key" in place of the file name's extension and keeps the directory: "logs/cap.log" gives
// "logs/cap.key", "cap" gives "cap.key" and "cap.tar.gz" gives "cap.tar.key".
std::string key_path_for(std::string_view capture_path) {
  // The final file name is the last component, ignoring trailing separators and "." components
  // ("logs/cap.log/" and "logs/cap.log/." both name cap.log).
  std::string_view rest = capture_path;
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Only the dot is dropped here; the next turn strips the slash before it. "logs/cap.log/."
    // becomes "logs/cap.log/" and then "logs/cap.log".
    if (rest == "." || (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.")) {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  auto slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // Paths such as "/", "." and ".." name no file and come back unchanged. The key path then equals
  // the capture path, which parse_args refuses.
  if (name.empty() || name == "..") return std::string(capture_path);

  // The extension follows the last dot, unless that dot is the name's first character.
  auto dot = name.rfind('.');
  // The cut is made on `rest`, so the directory stays: for "logs/cap.log" the name has 7
  // characters with its dot at 3, and removing 4 leaves "logs/cap". A name like ".captures" has no
  // extension and becomes ".captures.key".
  std::string_view stem = rest;
  if (dot != std::string_view::npos && dot != 0) stem.remove_suffix(name.size() - dot);
  return std::string(stem) + ".key";
}

}  // namespace tarvo::cli
