/*
 * Runs one export from arguments to exit status. Help and usage errors are answered first; then
 * come the checks that touch no output: no output may be an input, the key must load and each log
 * must open. Only then are output files created or emptied, and run_export writes to them or to
 * standard output. The order matters, because opening an output wipes what it held.
 */
#include "export_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "capture/dataset/export_options.hpp"
#include "capture/dataset/export_run.hpp"
#include "capture/store/key_file.hpp"

namespace {

using tarvo::capture::ExportHelp;
using tarvo::capture::ExportOptions;

int usage_error(const std::string& why) {
  std::cerr << "error: " << why << "\n" << tarvo::capture::export_usage_text;
  return 2;
}

// Compares the files the paths lead to, so a symlink, a hard link or `./a` against `a` counts as
// the same. A path that does not exist yet gives false.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// An output file, created with mode 0600 (the lines are the captures' plain text) or emptied.
std::unique_ptr<std::ofstream> open_output(const std::string& path) {
  // The mode applies only when the file is created; an existing one keeps its permissions. An
  // ofstream cannot set a mode, so it reopens the file made here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::close(fd);
  auto out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*out) return nullptr;
  return out;
}

}  // namespace

int export_command(std::span<const std::string_view> args) {
  auto parsed = tarvo::capture::parse_export_args(args);
  if (std::holds_alternative<ExportHelp>(parsed)) {
    std::cout << tarvo::capture::export_usage_text;
    return 0;
  }
  if (const auto* why = std::get_if<std::string>(&parsed)) return usage_error(*why);
  const auto& options = std::get<ExportOptions>(parsed);

  // An output must never be one of the inputs: emptying it would destroy captures.
  for (const auto* output : {&options.out, &options.holdout_out}) {
    if (!*output) continue;
    for (const auto& input : options.logs) {
      if (same_file(**output, input)) return usage_error(**output + " is a capture log to read");
    }
    if (same_file(**output, options.key)) return usage_error(**output + " is the capture key");
  }

  auto key = tarvo::capture::read_key_file(options.key);
  if (!key) {
    std::cerr << "error: cannot read the capture key: " << key.error().message() << "\n";
    return 1;
  }
  if (!*key) {
    std::cerr << "error: no capture key at " << options.key << "\n";
    return 1;
  }
  // Every log is checked before any output is made, so a mistyped path costs nothing.
  for (const auto& log : options.logs) {
    if (!std::ifstream(log, std::ios::binary)) {
      std::cerr << "error: cannot open the capture log " << log << "\n";
      return 1;
    }
  }
  std::unique_ptr<std::ofstream> out_file;
  std::unique_ptr<std::ofstream> holdout_file;
  for (auto [path, file] :
       {std::pair{&options.out, &out_file}, std::pair{&options.holdout_out, &holdout_file}}) {
    if (!*path) continue;
    *file = open_output(**path);
    if (!*file) {
      std::cerr << "error: cannot create " << **path << "\n";
      return 1;
    }
  }

  // Has to come before the first write to std::cout; a later call has an implementation-defined
  // effect.
  std::ios::sync_with_stdio(false);
  // Without an output path the lines go to std::cout; without a holdout path its pointer is null.
  tarvo::capture::ExportStreams streams{out_file ? *out_file : std::cout, holdout_file.get(),
                                        std::cerr, ::isatty(STDERR_FILENO) == 1};
  const auto result = tarvo::capture::run_export(options, **key, streams);
  // The flag does not tell which output failed, so the message names both.
  if (result.write_failed) {
    std::cerr << "error: writing the lines to "
              << (out_file ? *options.out : std::string("standard output"))
              << (holdout_file ? " or " + *options.holdout_out : std::string()) << " failed\n";
    return 1;
  }
  return result.faulty ? 1 : 0;
}
