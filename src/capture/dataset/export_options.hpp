#pragma once
// The command line of `tarvo-captures export`:
//
//   tarvo-captures export [OPTIONS] --key KEYFILE LOG...
//
// parse_export_args takes the arguments after "export" and gives the options, a request for the
// usage text, or a usage error's message (the program prints it with the usage and exits 2).
// Every option takes its value as the next argument or after "=" ("--format=chat").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::capture {

enum class ExportFormat { chat, prompts };

struct ExportOptions {
  ExportFormat format = ExportFormat::chat;
  std::string key;
  std::vector<std::string> logs;      // read in this order
  std::optional<std::string> out;     // standard output when absent
  std::vector<std::string> backends;  // keep only these backends (all when empty)
  std::vector<std::string> models;    // keep only these models (all when empty)
  bool drop_redacted = false;
  bool dedupe = false;
  // The share of lines sent to `holdout_out`, in hundredths of a percent (0 to 10000).
  std::optional<std::uint32_t> holdout_basis_points;
  std::optional<std::string> holdout_out;
  std::optional<std::uint64_t> sample;  // lines kept by the reservoir
  std::uint64_t seed = 0;
};

struct ExportHelp {};

using ExportArgs = std::variant<ExportOptions, ExportHelp, std::string>;

ExportArgs parse_export_args(std::span<const std::string_view> args);

// A share such as "10", "2.5" or "0.25%" in hundredths of a percent; nullopt unless it is a
// number from 0 to 100 with at most two decimals.
std::optional<std::uint32_t> parse_percent(std::string_view text);

// "usage: tarvo-captures export ..." and what each option does.
extern const std::string_view export_usage_text;

}  // namespace tarvo::capture
