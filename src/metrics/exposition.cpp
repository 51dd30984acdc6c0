/*
 * Builds the metrics text by appending to one string, so the output keeps the order of the calls
 * and a family has to be announced before its samples. Each sample line starts in head(), which
 * writes the name, the labels and the separating space; the caller then adds just the value and a
 * line feed. A histogram is written as several such lines under suffixed names.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace tarvo::metrics {
namespace {

// Works byte by byte, which leaves UTF-8 text whole, since the bytes of a multi-byte character
// never equal these ASCII ones. `quote` is set for label values, which stand between quotes; help
// text keeps its quotes as they are.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string format_number(double value) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // to_chars has room.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, end);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// `extra` lets histogram() add its "le" label after the shared ones without copying `labels` for
// each line. Without any label the braces are left out too.
void Exposition::head(std::string_view name, const Labels& labels, const Label* extra) {
  out_ += name;
  if (labels.empty() && extra == nullptr) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto one = [&](const Label& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.first;
    out_ += "=\"";
    append_escaped(out_, label.second, true);
    out_ += '"';
  };
  for (const Label& label : labels) one(label);
  if (extra != nullptr) one(*extra);
  out_ += "} ";
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
  head(name, labels, nullptr);
  out_ += format_number(value);
  out_ += '\n';
}

// Kept apart from the double overload so that counts above 2^53 are written exactly.
void Exposition::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  head(name, labels, nullptr);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, const Labels& labels,
                           const HistogramSnapshot& snapshot, std::span<const double> bounds) {
  const std::string bucket = std::string(name) + "_bucket";
  // Stops at the shorter of the two lists, so neither is read past its end.
  for (std::size_t i = 0; i < bounds.size() && i < snapshot.cumulative.size(); ++i) {
    // Label holds only views, so the text needs a named string that lives until head() has read
    // it.
    const std::string le = format_number(bounds[i]);
    const Label extra{"le", le};
    head(bucket, labels, &extra);
    out_ += std::to_string(snapshot.cumulative[i]);
    out_ += '\n';
  }
  // The +Inf bucket takes in every observation, hence the same figure as _count.
  const Label inf{"le", "+Inf"};
  head(bucket, labels, &inf);
  out_ += std::to_string(snapshot.count);
  out_ += '\n';
  head(std::string(name) + "_sum", labels, nullptr);
  out_ += format_number(snapshot.sum_seconds);
  out_ += '\n';
  head(std::string(name) + "_count", labels, nullptr);
  out_ += std::to_string(snapshot.count);
  out_ += '\n';
}

}  // namespace tarvo::metrics
