/*
 * Tests the command line from raw arguments to a Config, a refusal, or a request for help or the
 * version. parse_args is run over tables of arguments and expected results; cli_outcome is run
 * over a real argv and also gives the exit status and the text for each stream. Further tests take
 * a Config and check what is derived from it: backends, starting phase, listen authority and key
 * path. The order of the checks matters throughout: encoding first, then flags from left to right,
 * then the checks across flags.
 */
#include "cli/cli.hpp"
#include "common/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::cli {
namespace {

using Args = std::vector<std::string>;

const std::string upstream = "https://api.example.test/v1";

// The usage text as an operator sees it; the first line's dash is U+2014.
constexpr std::string_view expected_usage =
    "tarvo-gateway \xe2\x80\x94 record traffic on its way to the model you already use\n"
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

// Two rows expect this text, one with --percent 100 and one with 1: having a candidate does not
// make a starting share above 0 acceptable.
const std::string percent_at_start =
    "--percent cannot move traffic at startup: a candidate is scored in shadow first, and "
    "escalation goes through the control surface, which records a reason and refuses an "
    "unconfirmed increase. Start in shadow (omit --percent) and escalate there.";

// The smallest Config that parses. It must name the same upstream as with_upstream_and, as the
// tables pair the two.
Config with_upstream() {
  Config c;
  c.upstream = upstream;
  return c;
}

// Puts the required flag first, so what follows in rest is the only thing that can make the parse
// fail or change a default.
Args with_upstream_and(Args rest) {
  Args args = {"--upstream", upstream};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Brackets make empty arguments and stray spaces visible in a failure trace: --port followed by "
// 80" prints as [--port] [ 80].
std::string describe(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

TEST(CliParse, AcceptedCommandLines) {
  struct Case {
    Args args;
    Config expected;
  };
  // Starts from the defaults plus the upstream and applies one edit, so a row states only what its
  // flags change. As whole Configs are compared, a flag that also touched another field would fail
  // its row.
  auto cfg = [](auto edit) {
    Config c = with_upstream();
    edit(c);
    return c;
  };
  const Case cases[] = {
      {{"--upstream", upstream}, with_upstream()},
      {with_upstream_and({"--upstream-model", "gpt-x", "--candidate", "http://127.0.0.1:8000/v1",
                          "--candidate-model", "qwen", "--port", "9000", "--capture", "c.log",
                          "--key", "k.bin", "--percent", "0"}),
       cfg([](Config& c) {
         c.upstream_model = "gpt-x";
         c.candidate = "http://127.0.0.1:8000/v1";
         c.candidate_model = "qwen";
         c.port = 9000;
         c.capture = "c.log";
         c.key = "k.bin";
         // percent_given records that the flag was typed, even with 0, which leaves percent at its
         // default.
         c.percent_given = true;
       })},
      // Values are taken verbatim, whatever they look like, empty model names included.
      {{"--upstream", "--port"}, cfg([](Config& c) { c.upstream = "--port"; })},
      {{"--upstream", "-h"}, cfg([](Config& c) { c.upstream = "-h"; })},
      {with_upstream_and({"--upstream-model", ""}), cfg([](Config& c) { c.upstream_model = ""; })},
      {with_upstream_and({"--candidate-model", "--no-capture"}),
       cfg([](Config& c) { c.candidate_model = "--no-capture"; })},
      {{"--upstream", "https://\xc3\xa9.test/v1"},
       cfg([](Config& c) { c.upstream = "https://\xc3\xa9.test/v1"; })},
      // A later occurrence replaces an earlier one.
      {{"--upstream", "a", "--upstream", upstream, "--port", "1", "--port", "2"},
       cfg([](Config& c) { c.port = 2; })},
      {{"--upstream", "", "--upstream", upstream}, with_upstream()},
      // --listen takes IPv4 and IPv6 literals, an IPv6 one also in brackets.
      {with_upstream_and({"--listen", "0.0.0.0"}), cfg([](Config& c) { c.listen = "0.0.0.0"; })},
      {with_upstream_and({"--listen", "::1"}), cfg([](Config& c) { c.listen = "::1"; })},
      {with_upstream_and({"--listen", "[::]"}), cfg([](Config& c) { c.listen = "::"; })},
      {with_upstream_and({"--listen", "fe80::1:2"}), cfg([](Config& c) { c.listen = "fe80::1:2"; })},
      {with_upstream_and({"--listen", "10.0.0.1", "--listen", "127.0.0.1"}), with_upstream()},
      {with_upstream_and({"--pass-through"}), cfg([](Config& c) { c.pass_through = true; })},
      {with_upstream_and({"--pass-through", "--pass-through"}),
       cfg([](Config& c) { c.pass_through = true; })},
      // --capture and --no-capture share one field: the later wins.
      {with_upstream_and({"--capture", "x.log", "--no-capture"}),
       cfg([](Config& c) { c.capture.reset(); })},
      {with_upstream_and({"--no-capture", "--capture", "x.log"}),
       cfg([](Config& c) { c.capture = "x.log"; })},
      {with_upstream_and({"--key", "k", "--no-capture"}), cfg([](Config& c) {
         // --no-capture clears only the capture path; a key given before it is kept.
         c.key = "k";
         c.capture.reset();
       })},
      // A capture log ending in .key is fine with a key of its own, or with capture off.
      {with_upstream_and({"--capture", "x.key", "--key", "y.key"}), cfg([](Config& c) {
         // Without its own --key this log would get the key path x.key, the log itself, and be
         // refused.
         c.capture = "x.key";
         c.key = "y.key";
       })},
      {with_upstream_and({"--capture", "x.key", "--no-capture"}),
       cfg([](Config& c) { c.capture.reset(); })},
      // Port syntax: decimal 0-65535, one optional "+", leading zeros allowed.
      {with_upstream_and({"--port", "65535"}), cfg([](Config& c) { c.port = 65535; })},
      {with_upstream_and({"--port", "+80"}), cfg([](Config& c) { c.port = 80; })},
      {with_upstream_and({"--port", "0"}), cfg([](Config& c) { c.port = 0; })},
      {with_upstream_and({"--port", "000000000000000080"}), cfg([](Config& c) { c.port = 80; })},
      // Percent 0 starts normally with or without a candidate.
      {with_upstream_and({"--percent", "0"}), cfg([](Config& c) { c.percent_given = true; })},
      {with_upstream_and({"--percent", "+0", "--candidate", "c"}), cfg([](Config& c) {
         // The sign is accepted, so "+0" is the same as 0 and passes the check for a share at
         // startup.
         c.candidate = "c";
         c.percent_given = true;
       })},
      {with_upstream_and({"--percent", "5", "--percent", "0"}),
       cfg([](Config& c) { c.percent_given = true; })},
      // Deadlines in seconds, fractions allowed.
      {with_upstream_and({"--client-timeout", "1", "--keepalive-timeout", "2.5"}),
       cfg([](Config& c) {
         // Client and keepalive timeouts keep fractions down to a nanosecond: 2.5 becomes 2500 ms,
         // and a row below accepts 0.000000001.
         c.client_timeout = std::chrono::seconds(1);
         c.keepalive_timeout = std::chrono::milliseconds(2500);
       })},
      {with_upstream_and({"--client-timeout", ".25"}),
       cfg([](Config& c) { c.client_timeout = std::chrono::milliseconds(250); })},
      {with_upstream_and({"--client-timeout", "3."}),
       cfg([](Config& c) { c.client_timeout = std::chrono::seconds(3); })},
      {with_upstream_and({"--keepalive-timeout", "0.000000001"}),
       cfg([](Config& c) { c.keepalive_timeout = std::chrono::nanoseconds(1); })},
      {with_upstream_and({"--keepalive-timeout", "1000000"}),
       cfg([](Config& c) { c.keepalive_timeout = std::chrono::seconds(1000000); })},
      {with_upstream_and({"--max-connections", "1"}),
       cfg([](Config& c) { c.max_connections = 1; })},
      {with_upstream_and({"--max-connections", "10000000"}),
       cfg([](Config& c) { c.max_connections = 10000000; })},
      // The candidate's credential: its own by default, the client's only when asked for.
      {with_upstream_and({"--candidate-auth", "client"}),
       cfg([](Config& c) { c.candidate_auth = CandidateAuthMode::client; })},
      {with_upstream_and({"--candidate-auth", "client", "--candidate-auth", "own"}),
       with_upstream()},
      // Deadlines in seconds, fractions allowed, kept in whole milliseconds rounded up.
      {with_upstream_and({"--connect-timeout", "1", "--upstream-idle-timeout", "2.5"}),
       cfg([](Config& c) {
         c.connect_timeout = std::chrono::seconds(1);
         c.upstream_idle_timeout = std::chrono::milliseconds(2500);
       })},
      {with_upstream_and({"--connect-timeout", ".25", "--upstream-idle-timeout", "0.0001"}),
       cfg([](Config& c) {
         c.connect_timeout = std::chrono::milliseconds(250);
         // 0.0001 s is a tenth of a millisecond. Rounding down would give 0, a timeout the parser
         // refuses elsewhere, so it becomes 1 ms.
         c.upstream_idle_timeout = std::chrono::milliseconds(1);
       })},
      {with_upstream_and({"--upstream-idle-timeout", "000000007"}),
       cfg([](Config& c) { c.upstream_idle_timeout = std::chrono::seconds(7); })},
      // Drain timeout: whole seconds 0-3600; 0 cuts at once.
      {with_upstream_and({"--drain-timeout", "0"}), cfg([](Config& c) { c.drain_timeout = 0; })},
      {with_upstream_and({"--drain-timeout", "3600"}),
       cfg([](Config& c) { c.drain_timeout = 3600; })},
      {with_upstream_and({"--drain-timeout", "+5"}), cfg([](Config& c) { c.drain_timeout = 5; })},
      // Mirror share: 0-100 with the percent syntax, with or without a candidate.
      {with_upstream_and({"--mirror-percent", "0"}), cfg([](Config& c) { c.mirror_percent = 0; })},
      {with_upstream_and({"--mirror-percent", "+050", "--candidate", "c"}), cfg([](Config& c) {
         // Leading zeros do not mean octal: "+050" is 50, not 40.
         c.mirror_percent = 50;
         c.candidate = "c";
       })},
      {with_upstream_and({"--mirror-percent", "5", "--mirror-percent", "100"}), with_upstream()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto outcome = parse_args(c.args);
    // On a failure the refusal's own text is printed; an outcome that is neither a Config nor a
    // Refusal shows as "help".
    ASSERT_TRUE(std::holds_alternative<Config>(outcome))
        << (std::holds_alternative<Refusal>(outcome) ? std::get<Refusal>(outcome).message : "help");
    EXPECT_EQ(std::get<Config>(outcome), c.expected);
  }
}

// The numbers here also appear in expected_usage, so a changed default has to be changed in both
// places.
TEST(CliParse, DefaultsWhenOnlyUpstreamIsGiven) {
  auto outcome = parse_args({"--upstream", upstream});
  // std::get throws if the parse was refused, which ends the test there.
  const auto& c = std::get<Config>(outcome);
  EXPECT_EQ(c.upstream, upstream);
  EXPECT_EQ(c.port, 8787);
  EXPECT_EQ(c.capture, "tarvo-captures.log");
  // An unset key does not mean that there is none: key_path derives it later from the capture log,
  // here as tarvo-captures.key.
  EXPECT_EQ(c.key, std::nullopt);
  EXPECT_EQ(c.candidate, std::nullopt);
  EXPECT_EQ(c.upstream_model, std::nullopt);
  EXPECT_EQ(c.candidate_model, std::nullopt);
  EXPECT_EQ(c.percent, 0);
  EXPECT_EQ(c.mirror_percent, 100);
  EXPECT_EQ(c.client_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.keepalive_timeout, std::chrono::seconds(75));
  // Left unset because the default depends on the open-file limit of the running process.
  EXPECT_EQ(c.max_connections, std::nullopt);
  EXPECT_EQ(c.candidate_auth, CandidateAuthMode::own);
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.upstream_idle_timeout, std::chrono::seconds(300));
  EXPECT_EQ(c.drain_timeout, 30U);
  EXPECT_EQ(c.listen, "127.0.0.1");
  EXPECT_FALSE(c.pass_through);
}

// The messages are compared in full, as they are what an operator reads. Where several things are
// wrong, the row also fixes which one is reported.
TEST(CliParse, RefusedCommandLines) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::string required = "--upstream is required; there is no default endpoint";
  const std::string bad_port = "--port must be a number";
  const std::string bad_percent = "--percent must be 0-100";
  const std::string bad_drain = "--drain-timeout must be a number of seconds, at most 3600";
  const std::string bad_listen =
      "--listen must be an IPv4 or IPv6 address, such as 127.0.0.1, 0.0.0.0, ::1 or ::";
  // Several out-of-range rows sit around number widths. 256 and 300 cut to 8 bits would pass as 0
  // and 44, 65536 cut to 16 bits would pass as port 0, and 99999999999999999999999 does not fit 64
  // bits. A keepalive of 0.0000000001 s is a tenth of a nanosecond and counts as 0. The same-file
  // rows show that paths are compared by where they lead, so logs/c.log equals ./logs//c.log,
  // while the message quotes the key path as it was typed.
  const Case cases[] = {
      {{}, required},
      {{"--upstream", ""}, required},
      {{"--port", "80"}, required},
      {{"--upstream", upstream, "--upstream", ""}, required},
      // The required check comes before the percent checks.
      {{"--percent", "5"}, required},
      {with_upstream_and({"--port", "65536"}), bad_port},
      {with_upstream_and({"--drain-timeout", "3601"}), bad_drain},
      {with_upstream_and({"--drain-timeout", "-1"}), bad_drain},
      {with_upstream_and({"--drain-timeout", "1.5"}), bad_drain},
      {with_upstream_and({"--drain-timeout", ""}), bad_drain},
      {with_upstream_and({"--drain-timeout"}), "--drain-timeout needs a value"},
      {with_upstream_and({"--mirror-percent"}), "--mirror-percent needs a value"},
      {with_upstream_and({"--port", "-1"}), bad_port},
      {with_upstream_and({"--port", ""}), bad_port},
      {with_upstream_and({"--port", "8o"}), bad_port},
      {with_upstream_and({"--port", "+"}), bad_port},
      {with_upstream_and({"--port", "++80"}), bad_port},
      {with_upstream_and({"--port", " 80"}), bad_port},
      {with_upstream_and({"--port", "80 "}), bad_port},
      {with_upstream_and({"--port", "0x50"}), bad_port},
      {with_upstream_and({"--port", "99999999999999999999999"}), bad_port},
      {with_upstream_and({"--port", "\xd9\xa8\xd9\xa0"}), bad_port},  // Arabic-Indic 80
      {with_upstream_and({"--percent", "101"}), bad_percent},
      {with_upstream_and({"--percent", "300"}), bad_percent},
      {with_upstream_and({"--percent", "256"}), bad_percent},
      {with_upstream_and({"--percent", "-5"}), bad_percent},
      {with_upstream_and({"--percent", ""}), bad_percent},
      {with_upstream_and({"--percent", "5%"}), bad_percent},
      {with_upstream_and({"--percent", "5"}),
       "--percent needs a --candidate to send that share to"},
      {with_upstream_and({"--mirror-percent", "101"}), "--mirror-percent must be 0-100"},
      {with_upstream_and({"--mirror-percent", "256"}), "--mirror-percent must be 0-100"},
      {with_upstream_and({"--mirror-percent", "-1"}), "--mirror-percent must be 0-100"},
      {with_upstream_and({"--mirror-percent", "50%"}), "--mirror-percent must be 0-100"},
      {with_upstream_and({"--mirror-percent", ""}), "--mirror-percent must be 0-100"},
      {with_upstream_and({"--client-timeout", "0"}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--keepalive-timeout", "0.0"}),
       "--keepalive-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--keepalive-timeout", "0.0000000001"}),
       "--keepalive-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", "-1"}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", ""}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", "."}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", "1e3"}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", "1.2.3"}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", "1000001"}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout", "99999999999999999999999"}),
       "--client-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--client-timeout"}), "--client-timeout needs a value"},
      {with_upstream_and({"--max-connections", "0"}),
       "--max-connections must be a number from 1 to 10000000"},
      {with_upstream_and({"--max-connections", "10000001"}),
       "--max-connections must be a number from 1 to 10000000"},
      {with_upstream_and({"--max-connections", "ten"}),
       "--max-connections must be a number from 1 to 10000000"},
      {with_upstream_and({"--percent", "100", "--candidate", "c"}), percent_at_start},
      {with_upstream_and({"--candidate", "c", "--percent", "1"}), percent_at_start},
      // The key must never be the capture log itself, however the path is spelled.
      {with_upstream_and({"--capture", "x.key"}),
       "the capture key and the capture log would be the same file, x.key; give --key another "
       "path"},
      {with_upstream_and({"--capture", "logs/c.log", "--key", "./logs//c.log"}),
       "the capture key and the capture log would be the same file, ./logs//c.log; give --key "
       "another path"},
      {with_upstream_and({"--candidate-auth", "Client"}), "--candidate-auth must be own or client"},
      {with_upstream_and({"--connect-timeout", "0"}),
       "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--connect-timeout", "0.0000"}),
       "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--connect-timeout", "-1"}),
       "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--connect-timeout", "1.2.3"}),
       "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--connect-timeout", "."}),
       "--connect-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--upstream-idle-timeout", "5s"}),
       "--upstream-idle-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--upstream-idle-timeout", "1e3"}),
       "--upstream-idle-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--upstream-idle-timeout", "1234567890"}),
       "--upstream-idle-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--upstream-idle-timeout", ""}),
       "--upstream-idle-timeout must be a number of seconds above 0 (at most 1000000)"},
      {with_upstream_and({"--candidate-auth", ""}), "--candidate-auth must be own or client"},
      {with_upstream_and({"--candidate-auth"}), "--candidate-auth needs a value"},
      // Unknown flags are named as typed.
      {{"--port=8080"}, "unknown flag --port=8080"},
      {with_upstream_and({"--PORT", "1"}), "unknown flag --PORT"},
      {with_upstream_and({"--upstream-mode", "m"}), "unknown flag --upstream-mode"},
      {with_upstream_and({"positional"}), "unknown flag positional"},
      {with_upstream_and({"-"}), "unknown flag -"},
      {with_upstream_and({"--"}), "unknown flag --"},
      {with_upstream_and({""}), "unknown flag "},
      {with_upstream_and({"-H"}), "unknown flag -H"},
      // A value flag at the end needs its value.
      {with_upstream_and({"--port"}), "--port needs a value"},
      {{"--upstream"}, "--upstream needs a value"},
      {with_upstream_and({"--key"}), "--key needs a value"},
      // Parsing stops at the first failure.
      {{"--bogus", "--port", "x"}, "unknown flag --bogus"},
      {{"--port", "x", "--bogus"}, bad_port},
      {{"--bogus", "--help"}, "unknown flag --bogus"},
      {with_upstream_and({"--port", "99999", "-h"}), bad_port},
      // --listen: literal addresses only, no names, ports or zones in brackets of IPv4.
      {with_upstream_and({"--listen"}), "--listen needs a value"},
      {with_upstream_and({"--listen", "localhost"}), bad_listen},
      {with_upstream_and({"--listen", ""}), bad_listen},
      {with_upstream_and({"--listen", "127.0.0.1:8787"}), bad_listen},
      {with_upstream_and({"--listen", "[127.0.0.1]"}), bad_listen},
      {with_upstream_and({"--listen", "256.0.0.1"}), bad_listen},
      {with_upstream_and({"--listen", "[::1"}), bad_listen},
      {with_upstream_and({"--listen", " ::1"}), bad_listen},
      {with_upstream_and({"--pass-through=yes"}), "unknown flag --pass-through=yes"},
      {with_upstream_and({"--bogus", "--version"}), "unknown flag --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto outcome = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
    EXPECT_EQ(std::get<Refusal>(outcome).message, c.message);
  }
}

// --version ends the parse at the moment it is met, so --bogus after it is not looked at.
// --percent 100 before it does not refuse either, because the percent checks run only once all
// flags are read.
TEST(CliParse, VersionWinsWhenMetBeforeAnyFailureAndHelp) {
  const Args cases[] = {
      {"--version"},
      {"--version", "--bogus"},
      {"--version", "--help"},
      {"--upstream", upstream, "--percent", "100", "--version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(describe(args));
    EXPECT_TRUE(std::holds_alternative<Version>(parse_args(args)));
  }
  // Between help and version the first one met wins.
  EXPECT_TRUE(std::holds_alternative<Help>(parse_args({"--help", "--version"})));
  // Here --version stands where --upstream takes its value, so it becomes the upstream and not a
  // flag.
  EXPECT_TRUE(std::holds_alternative<Config>(parse_args({"--upstream", "--version"})));
}

// The colon before the port would be ambiguous after a bare IPv6 address, so such an address gets
// brackets. Config stores it without them: --listen [::] is kept as ::, and with port 0 it turns
// into [::]:0.
TEST(CliDerived, ListenAuthorityBracketsIpv6) {
  struct Case {
    std::string listen;
    std::uint16_t port;
    std::string authority;
  };
  const Case cases[] = {{"127.0.0.1", 8787, "127.0.0.1:8787"},
                        {"0.0.0.0", 80, "0.0.0.0:80"},
                        {"::1", 8787, "[::1]:8787"},
                        {"::", 0, "[::]:0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Config cfg = with_upstream();
    cfg.listen = c.listen;
    cfg.port = c.port;
    EXPECT_EQ(listen_authority(cfg), c.authority);
  }
}

TEST(CliParse, HelpWinsWhenMetBeforeAnyFailure) {
  // The last row holds a bad port, but after --help, so the parse has ended before reaching it.
  // Help does not need --upstream either, as that check also comes after the flags.
  const Args cases[] = {
      {"-h"},
      {"--help"},
      {"--help", "--bogus"},
      {"--upstream", upstream, "--percent", "100", "-h"},  // the percent checks come after
      {"--port", "1", "--help", "--port", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(describe(args));
    EXPECT_TRUE(std::holds_alternative<Help>(parse_args(args)));
  }
}

// All arguments are checked for UTF-8 before any flag is acted on, which is why --help does not
// win over a bad second argument. Positions count from 1 and leave out the program name.
TEST(CliParse, InvalidUtf8IsRefusedFirstNamingItsPosition) {
  struct Case {
    Args args;
    std::string message;
  };
  // The last row has the first two bytes of a three-byte character with more arguments after it;
  // each argument is judged by itself.
  const Case cases[] = {
      {{"--upstream", "\xff"}, "argument 2 is not valid UTF-8"},
      {{"--help", "\xc3"}, "argument 2 is not valid UTF-8"},             // truncated sequence
      {{"--bogus", "x", "\xc0\x80"}, "argument 3 is not valid UTF-8"},   // overlong NUL
      {{"\xed\xa0\x80"}, "argument 1 is not valid UTF-8"},               // a surrogate
      {{"--key", "\xf4\x90\x80\x80"}, "argument 2 is not valid UTF-8"},  // above U+10FFFF
      {{"--key", "\xe2\x82", "--upstream", "u"}, "argument 2 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
    EXPECT_EQ(std::get<Refusal>(outcome).message, c.message);
  }
  // The largest code point and a four-byte character are fine.
  auto ok = parse_args({"--upstream", upstream, "--key", "\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80"});
  // F4 8F BF BF is U+10FFFF, the code point just below the F4 90 80 80 refused above.
  EXPECT_TRUE(std::holds_alternative<Config>(ok));
}

// Runs cli_outcome over a real argv array, program name first.
std::variant<Config, CliExit> run(Args args) {
  // args is a copy, and argv will point into its strings. The program name therefore goes in
  // before the pointers are taken, as a later insert would move the strings and leave the pointers
  // dangling.
  args.insert(args.begin(), "tarvo-gateway");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // A real argv has a null pointer after the last argument; it is not counted in argc, which is
  // args.size().
  argv.push_back(nullptr);
  return cli_outcome(static_cast<int>(args.size()), argv.data());
}

// A CliExit is listed as status, output text, error text. Text that was asked for goes to output
// with status 0; a refusal goes to error with status 2, so a script can tell them apart and a pipe
// gets no error text.
TEST(CliOutcome, StreamsAndStatuses) {
  const std::string usage(expected_usage);
  struct Case {
    Args args;
    CliExit expected;
  };
  // usage already ends in a newline, so the added one leaves an empty line after it in the
  // refusals but not in the help output.
  const Case cases[] = {
      {{"--help", "--bogus"}, {0, usage, ""}},
      {{"-h"}, {0, usage, ""}},
      {{"--version"}, {0, "tarvo-gateway " + std::string(tarvo::version()) + "\n", ""}},
      {{},
       {2, "", "error: --upstream is required; there is no default endpoint\n\n" + usage + "\n"}},
      {{"--bogus", "--help"}, {2, "", "error: unknown flag --bogus\n\n" + usage + "\n"}},
      {{"--upstream", upstream, "--port"},
       {2, "", "error: --port needs a value\n\n" + usage + "\n"}},
      {{"--upstream", "\x80"}, {2, "", "error: argument 2 is not valid UTF-8\n\n" + usage + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto outcome = run(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome), c.expected);
  }

  // When the gateway is to start there is no CliExit at all: the Config comes back for the caller
  // to use.
  auto started = run({"--upstream", upstream, "--no-capture"});
  ASSERT_TRUE(std::holds_alternative<Config>(started));
  EXPECT_EQ(std::get<Config>(started).upstream, upstream);
  EXPECT_EQ(std::get<Config>(started).capture, std::nullopt);
}

// The text is compared whole, so an edit of the usage needs the same edit in expected_usage.
TEST(CliUsage, IsByteExact) {
  EXPECT_EQ(usage_text(), expected_usage);
  // One newline at the end, none doubled there.
  EXPECT_EQ(usage_text().substr(usage_text().size() - 12), "storing it.\n");
}

TEST(CliDerived, BackendsAndInitialPhase) {
  Config plain = with_upstream();
  // An empty model name is a value of its own and must come through as "", not as unset; the
  // shadow case below shows the unset form.
  plain.upstream_model = "";
  EXPECT_EQ(incumbent_backend(plain), (router::Backend{"incumbent", upstream, ""}));
  // Without a candidate the candidate slot is the incumbent again, name included.
  EXPECT_EQ(candidate_backend(plain), incumbent_backend(plain));
  // With no candidate there is nothing to mirror to, so the phase is off; naming one is enough to
  // start in shadow.
  EXPECT_EQ(initial_phase(plain), router::Phase::off());

  Config shadow = with_upstream();
  shadow.candidate = "http://127.0.0.1:8000/v1";
  // This name belongs to the candidate alone: the incumbent's model stays unset in the check
  // below.
  shadow.candidate_model = "qwen";
  EXPECT_EQ(incumbent_backend(shadow), (router::Backend{"incumbent", upstream, std::nullopt}));
  EXPECT_EQ(candidate_backend(shadow),
            (router::Backend{"candidate", "http://127.0.0.1:8000/v1", "qwen"}));
  EXPECT_EQ(initial_phase(shadow), router::Phase::shadow());

  EXPECT_EQ(banner_phase_label(), "shadow \xe2\x80\x94 mirrored and scored, never served");
}

// key_path gives no path when capture is off, even if --key was given. Otherwise an explicit key
// wins, and without one the path comes from the log's name.
TEST(CliDerived, KeyPathFollowsTheCaptureLog) {
  struct Case {
    Args extra;
    std::optional<std::string> key;
  };
  // In the second row --capture comes after --no-capture and turns capture on again, so a key path
  // is needed.
  const Case cases[] = {
      {{}, "tarvo-captures.key"},
      {{"--no-capture", "--capture", "x.log"}, "x.key"},
      {{"--capture", "/var/log/t.log", "--key", "/etc/t/key"}, "/etc/t/key"},
      {{"--key", "k", "--no-capture"}, std::nullopt},
      {{"--no-capture"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.extra));
    auto outcome = parse_args(with_upstream_and(c.extra));
    ASSERT_TRUE(std::holds_alternative<Config>(outcome));
    EXPECT_EQ(key_path(std::get<Config>(outcome)), c.key);
  }
}

TEST(CliDerived, KeyPathReplacesTheExtension) {
  struct Case {
    const char* capture;
    const char* key;
  };
  // x.key maps to itself: this is the case that parse_args refuses when no --key is given.
  const Case cases[] = {
      {"tarvo-captures.log", "tarvo-captures.key"},
      {"/srv/cap", "/srv/cap.key"},
      {"a.b.log", "a.b.key"},
      {".hidden", ".hidden.key"},
      {"/srv/.hidden", "/srv/.hidden.key"},
      {"/srv/.hidden.log", "/srv/.hidden.key"},
      {"/srv/cap.d/log", "/srv/cap.d/log.key"},  // a dot in a folder name is no extension
      {"./x.log", "./x.key"},
      {"a.", "a.key"},
      {"...", "...key"},
      {"x.key", "x.key"},
      {"logs/cap.log/", "logs/cap.key"},
      {"logs/cap.log/.", "logs/cap.key"},
      // No final file name: unchanged.
      {"", ""},
      {"/", "/"},
      {"//", "//"},
      {".", "."},
      {"..", ".."},
      {"x/..", "x/.."},
      {"/srv/../", "/srv/../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    EXPECT_EQ(key_path_for(c.capture), c.key);
  }
}

TEST(CliState, LocationsAreReadOrRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string url;
    // Either the location or the bare reason; the flag's name is put in front of the reason by
    // parse_args.
    std::variant<StateLocation, std::string> expected;
  };
  const std::string no_prefix =
      "etcd:// needs a key prefix after the endpoints, e.g. etcd://127.0.0.1:2379/tarvo";
  const Case cases[] = {
      {"sqlite file", "sqlite:state.db", StateLocation{SqliteState{"state.db"}}},
      {"sqlite absolute", "sqlite:/var/lib/tarvo/s.db",
       StateLocation{SqliteState{"/var/lib/tarvo/s.db"}}},
      {"sqlite without path", "sqlite:",
       std::string("sqlite: needs the path of the database file, e.g. sqlite:state.db")},
      {"one etcd", "etcd://127.0.0.1:2379/tarvo",
       StateLocation{EtcdState{{{"127.0.0.1", 2379}}, "/tarvo"}}},
      {"three etcd, nested prefix, trailing slash", "etcd://a:1,b.example:2,[::1]:3/t/prod/",
       StateLocation{EtcdState{{{"a", 1}, {"b.example", 2}, {"[::1]", 3}}, "/t/prod"}}},
      {"no prefix", "etcd://a:1", no_prefix},
      {"empty prefix", "etcd://a:1/", no_prefix},
      {"no port", "etcd://a/t", std::string(R"("a" is not <host>:<port> (a port from 1 to 65535))")},
      {"port 0", "etcd://a:0/t",
       std::string(R"("a:0" is not <host>:<port> (a port from 1 to 65535))")},
      {"port too big", "etcd://a:65536/t",
       std::string(R"("a:65536" is not <host>:<port> (a port from 1 to 65535))")},
      {"empty endpoint", "etcd://a:1,/t",
       std::string(R"("" is not <host>:<port> (a port from 1 to 65535))")},
      {"user info", "etcd://u@a:1/t",
       std::string(R"("u@a:1" is not <host>:<port> (a port from 1 to 65535))")},
      {"other scheme", "postgres://a:1/t",
       std::string("expected sqlite:<path> or etcd://<host>:<port>[,<host>:<port>...]/<prefix>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_state_location(c.url), c.expected);
  }
}

TEST(CliState, TheFlagKeepsTheLocationAndRefusesABadOne) {
  auto parsed = parse_args({"--upstream", upstream, "--state", "sqlite:s.db"});
  ASSERT_TRUE(std::holds_alternative<Config>(parsed));
  EXPECT_EQ(std::get<Config>(parsed).state, StateLocation{SqliteState{"s.db"}});

  auto without = parse_args({"--upstream", upstream});
  ASSERT_TRUE(std::holds_alternative<Config>(without));
  // Without --state no location is filled in, so a caller can tell that nothing was asked for.
  EXPECT_FALSE(std::get<Config>(without).state.has_value());

  // The reason from parse_state_location comes back after "--state: ". A missing value has its own
  // message, which names the flag without that colon.
  EXPECT_EQ(parse_args({"--upstream", upstream, "--state", "etcd://h:1"}),
            ParseOutcome{Refusal{
                "--state: etcd:// needs a key prefix after the endpoints, e.g. "
                "etcd://127.0.0.1:2379/tarvo"}});
  EXPECT_EQ(parse_args({"--upstream", upstream, "--state"}),
            ParseOutcome{Refusal{"--state needs a value"}});
}

}  // namespace
}  // namespace tarvo::cli
