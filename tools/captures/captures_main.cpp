// tarvo-captures: the operator's reader for the capture log.
//
//   tarvo-captures --key KEYFILE [--stats] LOGFILE
//   tarvo-captures export [OPTIONS] --key KEYFILE LOG...     (see export_command.hpp)
//
// Prints each record as one line of JSON, or with --stats one JSON object of counts. A torn
// frame, a frame that does not open, or a record that is not JSON is reported on standard error
// with its offset; after a damaged frame the reader searches forward for the next frame that
// opens, says how many bytes it skipped and from where, and goes on, so every intact frame is
// read. Any of these makes the exit status 1; nothing is skipped in silence. Usage errors exit 2.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/store/frame_reader.hpp"
#include "capture/store/key_file.hpp"
#include "export_command.hpp"

namespace {

using tarvo::capture::Frame;
using tarvo::capture::FrameFault;
using tarvo::capture::FrameReader;
using tarvo::capture::Skip;

constexpr std::string_view usage_text =
    "usage: tarvo-captures --key KEYFILE [--stats] LOGFILE\n"
    "       tarvo-captures export [OPTIONS] --key KEYFILE LOG...   (export --help)\n"
    "\n"
    "Opens every frame of a capture log with its key and prints one JSON record per line.\n"
    "  --key KEYFILE  the 32-byte capture key the log was written with\n"
    "  --stats        print counts instead of records: frames, bytes, redactions by kind and\n"
    "                 unreported answers (captures without token counts)\n"
    "A torn or unreadable frame is reported on standard error with its offset, and the bytes\n"
    "skipped to the next frame that opens are counted there too (exit status 1).\n";

int usage_error(std::string_view why) {
  std::cerr << "error: " << why << "\n" << usage_text;
  return 2;
}

// Counts for --stats.
struct Stats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unreported = 0;
  // Starts as an empty object, not null, so a log without redactions still prints `{}` here.
  nlohmann::json redactions = nlohmann::json::object();

  // `record` must be a JSON object, since `value()` throws on other types; main checks this first.
  // The early returns come after the other counts, so a record without redactions still adds to
  // those.
  void add(const Frame& frame, const nlohmann::json& record) {
    ++frames;
    bytes += frame.size;
    // A missing member becomes null, which fails the test just as a negative, fractional or string
    // count does. A record lacking both counts adds one, not two.
    if (!record.value("prompt_tokens", nlohmann::json()).is_number_unsigned() ||
        !record.value("completion_tokens", nlohmann::json()).is_number_unsigned()) {
      ++unreported;
    }
    auto redacted = record.find("redacted");
    if (redacted == record.end() || !redacted->is_object()) return;
    auto counts = redacted->find("counts");
    if (counts == redacted->end() || !counts->is_object()) return;
    for (const auto& [kind, count] : counts->items()) {
      if (!count.is_number_unsigned()) continue;
      // `[]` inserts null for a kind seen for the first time, hence the null test. With counts of
      // 2 and then 3 for one kind, the total goes from null to 2 to 5.
      auto& total = redactions[kind];
      total = total.is_null() ? count.get<std::uint64_t>()
                              : total.get<std::uint64_t>() + count.get<std::uint64_t>();
    }
  }

  [[nodiscard]] nlohmann::json to_json() const {
    return {{"frames", frames},
            {"bytes", bytes},
            {"redactions", redactions},
            {"unreported", unreported}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool stats_only = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Only the first argument can select the export; in `--stats export` the word is taken as
  // LOGFILE.
  if (!args.empty() && args[0] == "export") {
    return export_command(std::span<const std::string_view>(args).subspan(1));
  }
  std::optional<std::string> log_path;
  std::optional<std::string> key_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage_text;
      return 0;
    }
    if (arg == "--stats") {
      stats_only = true;
    } else if (arg == "--key") {
      if (i + 1 >= args.size()) return usage_error("--key needs a file");
      if (key_path) return usage_error("--key given twice");
      key_path = std::string(args[++i]);
    } else if (arg.substr(0, 6) == "--key=") {
      // The prefix is six characters, so `--key=a` gives `a`. A bare `--key=` stores an empty
      // path, which still counts as given and is turned down after the loop.
      if (key_path) return usage_error("--key given twice");
      key_path = std::string(arg.substr(6));
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + std::string(arg));
    } else {
      if (log_path) return usage_error("only one LOGFILE can be read");
      log_path = std::string(arg);
    }
  }
  if (!key_path || key_path->empty()) return usage_error("--key KEYFILE is required");
  if (!log_path || log_path->empty()) return usage_error("LOGFILE is required");

  auto key = tarvo::capture::read_key_file(*key_path);
  if (!key) {
    std::cerr << "error: cannot read the capture key: " << key.error().message() << "\n";
    return 1;
  }
  // A result without an error can still be empty, when there is no key. `**key` below relies on
  // both tests.
  if (!*key) {
    std::cerr << "error: no capture key at " << *key_path << "\n";
    return 1;
  }
  std::ifstream in(*log_path, std::ios::binary);
  if (!in) {
    std::cerr << "error: cannot open the capture log " << *log_path << "\n";
    return 1;
  }

  FrameReader reader(in, **key, FrameReader::Resync::on);
  Stats stats;
  bool faulty = false;
  std::string out;
  // Only End stops the loop: damage sets `faulty` and reading goes on. `std::get<Frame>` below
  // relies on the two branches before it, as it throws on any other alternative.
  for (auto item = reader.next(); !std::holds_alternative<FrameReader::End>(item);
       item = reader.next()) {
    if (const auto* fault = std::get_if<FrameFault>(&item)) {
      std::cerr << "error: " << fault->message() << "\n";
      faulty = true;
      continue;
    }
    if (const auto* skip = std::get_if<Skip>(&item)) {
      std::cerr << "error: " << skip->message() << "\n";
      faulty = true;
      continue;
    }
    const auto& frame = std::get<Frame>(item);
    // With exceptions off, bad text yields a discarded value. The object test also turns away
    // valid JSON such as `[1]`, which Stats::add could not take.
    auto record = nlohmann::json::parse(frame.record, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
      std::cerr << "error: frame at offset " << frame.offset
                << " opened but holds no JSON record\n";
      faulty = true;
      continue;
    }
    if (stats_only) {
      stats.add(frame, record);
    } else {
      // Prints the record's own text, not a dump of the parsed value, so member order and number
      // spelling stay as logged.
      out.assign(frame.record);
      out.push_back('\n');
      // The result is not checked here: stdio keeps its error flag set, and ferror after the loop
      // sees it.
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
  }
  // Plain end of file does not set bad(), so this reports only a read that failed.
  if (in.bad()) {
    std::cerr << "error: reading the capture log " << *log_path << " failed at offset "
              << reader.offset() << "\n";
    faulty = true;
  }
  if (stats_only) {
    const auto text = stats.to_json().dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  // Buffered output may fail only when flushed, for example on a full disk, so the flush comes
  // before the exit status is chosen.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "error: writing to standard output failed\n";
    return 1;
  }
  return faulty ? 1 : 0;
}
