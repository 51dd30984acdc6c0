/*
 * Reads the export command line into options, a request for help, or an error message as a string.
 * One pass over the arguments fills the options and stops at the first bad one; rules that span
 * several options wait until the pass is over, so the order of options does not matter to them.
 * The number helpers return nullopt on bad text, and the caller words the error.
 */
#include "capture/dataset/export_options.hpp"

#include <charconv>

namespace tarvo::capture {

const std::string_view export_usage_text =
    "usage: tarvo-captures export [OPTIONS] --key KEYFILE LOG...\n"
    "\n"
    "Turns capture logs into JSON Lines for fine-tuning or evaluation. Logs are read in the\n"
    "order given; damaged frames are reported and skipped (exit status 1).\n"
    "  --key KEYFILE          the 32-byte capture key the logs were written with\n"
    "  --format chat|prompts  chat (default): the request's messages and the answer as the\n"
    "                         last assistant message, with the request's tools; prompts: the\n"
    "                         request side only\n"
    "  --out FILE             write to FILE (created with mode 0600) instead of standard output\n"
    "  --backend NAME         keep only captures served by NAME (repeatable)\n"
    "  --model NAME           keep only captures of model NAME (repeatable)\n"
    "  --drop-redacted        skip captures in which anything was redacted\n"
    "  --dedupe               one line per distinct request messages and tools\n"
    "  --holdout PERCENT      send this share of lines, chosen by their messages, to\n"
    "  --holdout-out FILE       the holdout file (the same prompt always lands on the same side)\n"
    "  --sample N             keep a uniform sample of N lines, in log order\n"
    "  --seed S               the sample's seed (default 0): the same seed, the same sample\n"
    "Progress is shown on standard error when it is a terminal; a one-line summary always.\n";

namespace {

// Accepts plain decimal digits only: from_chars takes no sign or leading space for an unsigned
// type, reports overflow through ec, and leaves p short of the end when something trails, as in
// "12x".
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return value;
}

}  // namespace

// Returns hundredths of a percent, worked out in whole numbers so no rounding creeps in: "12.5%"
// gives 12 * 100 + 50 = 1250. Digits are needed on both sides of a dot, so ".5" and "5." are
// refused.
std::optional<std::uint32_t> parse_percent(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  if (fraction.size() > 2) return std::nullopt;
  auto units = parse_count(whole);
  // Capping the whole part here also keeps the multiplication below from overflowing.
  if (!units || *units > 100) return std::nullopt;
  std::uint64_t hundredths = 0;
  if (!fraction.empty()) {
    auto f = parse_count(fraction);
    if (!f) return std::nullopt;
    // A single digit counts tenths, so "5" is 50 hundredths while "05" is 5.
    hundredths = fraction.size() == 1 ? *f * 10 : *f;
  }
  const std::uint64_t points = *units * 100 + hundredths;
  // Catches what the cap on the whole part lets through, such as 100.01, which comes to 10001.
  if (points > 10000) return std::nullopt;
  return static_cast<std::uint32_t>(points);
}

ExportArgs parse_export_args(std::span<const std::string_view> args) {
  ExportOptions options;
  bool key_given = false;
  bool seed_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help wins over anything after it, but an error in an earlier argument has already returned.
    if (arg == "--help" || arg == "-h") return ExportHelp{};
    if (arg == "--drop-redacted") {
      options.drop_redacted = true;
      continue;
    }
    if (arg == "--dedupe") {
      options.dedupe = true;
      continue;
    }
    // A lone "-" counts as a log name, not an option.
    if (!arg.starts_with("-") || arg == "-") {
      options.logs.emplace_back(arg);
      continue;
    }
    // Every other option takes a value: "--name VALUE" or "--name=VALUE".
    std::string_view name = arg;
    std::string_view value;
    // Splits at the first equals sign, so a value may contain more of them: "--model=a=b" asks for
    // model "a=b". A switch written with a value, like "--dedupe=1", matches no name below and
    // ends as an unknown option.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      // Checked before the next argument is taken, so a mistyped last option is called unknown
      // rather than short of a value. A new option that takes a value must be added here as well
      // as to the chain below, or only its "=" form will work.
      const bool known = name == "--key" || name == "--format" || name == "--out" ||
                         name == "--backend" || name == "--model" || name == "--holdout" ||
                         name == "--holdout-out" || name == "--sample" || name == "--seed";
      if (!known) return "unknown option " + std::string(arg);
      if (i + 1 >= args.size()) return std::string(name) + " needs a value";
      // Takes the next argument whatever it looks like, even one starting with a dash, and moves
      // the loop past it.
      value = args[++i];
    }
    const auto once = [&](bool given) -> std::optional<std::string> {
      if (given) return std::string(name) + " given twice";
      return std::nullopt;
    };
    // The key and the seed are plain fields that cannot show whether they were set, hence the
    // separate flags; the optional fields answer that themselves.
    if (name == "--key") {
      if (auto e = once(key_given)) return *e;
      key_given = true;
      options.key = value;
    } else if (name == "--format") {
      // The format may be repeated, and the last one counts.
      if (value == "chat") {
        options.format = ExportFormat::chat;
      } else if (value == "prompts") {
        options.format = ExportFormat::prompts;
      } else {
        return "--format is chat or prompts, not " + std::string(value);
      }
    } else if (name == "--out") {
      if (auto e = once(options.out.has_value())) return *e;
      options.out = std::string(value);
    } else if (name == "--backend") {
      options.backends.emplace_back(value);
    } else if (name == "--model") {
      options.models.emplace_back(value);
    } else if (name == "--holdout") {
      if (auto e = once(options.holdout_basis_points.has_value())) return *e;
      options.holdout_basis_points = parse_percent(value);
      if (!options.holdout_basis_points) {
        return "--holdout takes a percentage from 0 to 100 (at most two decimals), not " +
               std::string(value);
      }
    } else if (name == "--holdout-out") {
      if (auto e = once(options.holdout_out.has_value())) return *e;
      options.holdout_out = std::string(value);
    } else if (name == "--sample") {
      if (auto e = once(options.sample.has_value())) return *e;
      options.sample = parse_count(value);
      if (!options.sample || *options.sample == 0) {
        return "--sample takes a number of lines above 0, not " + std::string(value);
      }
    } else if (name == "--seed") {
      if (auto e = once(seed_given)) return *e;
      seed_given = true;
      auto seed = parse_count(value);
      if (!seed) return "--seed takes a whole number, not " + std::string(value);
      options.seed = *seed;
    } else {
      // Only the "--name=VALUE" form gets here, since the other form had its name checked above.
      return "unknown option " + std::string(arg);
    }
  }
  // An empty value, as in "--key=", is refused here just like a missing option.
  if (options.key.empty()) return std::string("--key KEYFILE is required");
  if (options.logs.empty()) return std::string("at least one LOG is required");
  // Compares presence, not value: a holdout of 0 percent still needs its file.
  if (options.holdout_basis_points.has_value() != options.holdout_out.has_value()) {
    return std::string("--holdout and --holdout-out go together");
  }
  if (options.holdout_out && options.holdout_out->empty()) {
    return std::string("--holdout-out needs a file");
  }
  if (options.out && options.out->empty()) return std::string("--out needs a file");
  if (options.out && options.holdout_out && *options.out == *options.holdout_out) {
    return std::string("--out and --holdout-out must be different files");
  }
  if (seed_given && !options.sample) return std::string("--seed goes with --sample");
  return options;
}

}  // namespace tarvo::capture
