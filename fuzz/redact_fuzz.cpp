// Redaction of arbitrary bytes. It never crashes and refuses only texts above the scan limit;
// its output is UTF-8 and holds a token for every replacement it counts; the production
// patterns, rewritten to stay linear, redact exactly as their plain forms do; and after each
// pass no match of that pass's pattern is left, except one that a token inserted by the pass
// completed (a token can supply the word boundary that the replaced text withheld).
//
//   build-fuzz/fuzz/redact_fuzz -dict=fuzz/redact_fuzz.dict fuzz/corpus/redact_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/redact_reference.hpp"
#include "capture/redact/redact.hpp"
#include "common/utf8.hpp"
#include "common/limits.hpp"

namespace {

using namespace tarvo::capture;

std::size_t occurrences(std::string_view text, std::string_view token) {
  std::size_t n = 0;
  for (auto at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    ++n;
  }
  return n;
}

// True when a match of `kind` is still in `text` away from any token.
bool match_left(Kind kind, std::string_view text) {
  for (std::size_t from = 0; from <= text.size();) {
    auto found = patterns()[kind].find(text, from);
    if (!found.ok()) std::abort();
    if (!found->has_value()) return false;
    auto [begin, end] = **found;
    from = end > begin ? end : end + 1;
    if (kind == Kind::card_number && !luhn_card(text.substr(begin, end - begin))) continue;
    bool beside_token =
        (end < text.size() && text[end] == '<') || (begin > 0 && text[begin - 1] == '>');
    if (!beside_token) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto redacted = redact(input);
  if (!redacted.ok()) {
    if (input.size() <= tarvo::limits::redact_scan_limit) std::abort();
    return 0;
  }
  if (!tarvo::utf8::valid(redacted->text)) std::abort();
  for (const auto& [kind, n] : redacted->report.counts) {
    if (n == 0 || occurrences(redacted->text, kind_token(kind)) < n) std::abort();
  }

  // The plain forms backtrack freely: compare on small inputs only.
  if (size > 4096) return 0;
  static const reference::Matcher plain;
  std::string text = well_formed_utf8(input);
  Redacted expected = plain.redact(text);
  if (expected.text != redacted->text || !(expected.report == redacted->report)) std::abort();

  Report report;
  for (Kind kind : pass_order) {
    if (!redact_pass(kind, text, report).ok()) std::abort();
    if (match_left(kind, text)) std::abort();
  }
  return 0;
}
