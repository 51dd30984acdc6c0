// Metering of arbitrary texts, checked against a plain reading of each text as a whole JSON
// document: the meter (which reads without building a document) must end in the same state
// after every step, and its JSON form must parse back to the same numbers.
//
// Input: steps, each a byte that picks how it is fed (modulo 3 → 0: a Data event, 1: a Done
// event, 2: a whole body), a two-byte length and that many bytes of text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/saturating.hpp"
#include "meter/meter.hpp"

namespace {

using nlohmann::json;
using tarvo::meter::Metered;
using tarvo::meter::Reported;
using tarvo::meter::Unreported;

std::optional<std::uint64_t> count_of(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Only a negative literal reads as a signed integer: "-0" is the one that is 0.
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

std::optional<Reported> usage_of(const json& doc) {
  auto it = doc.find("usage");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  auto p = count_of(*it, "prompt_tokens");
  auto c = count_of(*it, "completion_tokens");
  if (!p || !c) return std::nullopt;
  return Reported{*p, *c};
}

bool has_text(const json& doc) {
  auto it = doc.find("choices");
  if (it == doc.end() || !it->is_array()) return false;
  for (const auto& choice : *it) {
    if (!choice.is_object()) continue;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) continue;
    auto content = delta->find("content");
    if (content != delta->end() && content->is_string() &&
        !content->get_ref<const std::string&>().empty()) {
      return true;
    }
  }
  return false;
}

// The meter as the rules read, over parsed documents.
struct ReferenceMeter {
  std::optional<Reported> usage;
  std::uint64_t deltas = 0;

  void feed(std::string_view text, bool event) {
    // The JSON library ends its input at a NUL byte after the value; JSON allows none anywhere.
    if (text.find('\0') != std::string_view::npos) return;
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    if (auto u = usage_of(doc)) usage = u;
    if (event && has_text(doc)) deltas = tarvo::saturating_add(deltas, 1);
  }
  [[nodiscard]] Metered metered() const {
    return usage ? Metered{*usage} : Metered{Unreported{deltas}};
  }
};

void check_json_form(const Metered& m) {
  std::string text;
  m.append_json(text);
  if (text != m.json().dump()) std::abort();
  const json back = json::parse(text);
  if (m.reported()) {
    const auto& r = std::get<Reported>(m.form);
    if (back.size() != 3 || back["kind"] != "reported" ||
        back["prompt_tokens"] != r.prompt_tokens ||
        back["completion_tokens"] != r.completion_tokens) {
      std::abort();
    }
  } else if (back.size() != 2 || back["kind"] != "unreported" ||
             back["deltas"] != std::get<Unreported>(m.form).deltas) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tarvo::meter::Meter meter;
  ReferenceMeter reference;
  while (input.size() >= 3) {
    const auto how = static_cast<unsigned char>(input[0]);
    const auto len = static_cast<std::size_t>(static_cast<unsigned char>(input[1]) << 8 |
                                              static_cast<unsigned char>(input[2]));
    input.remove_prefix(3);
    const std::string_view step = input.substr(0, len);
    input.remove_prefix(step.size());
    if (how % 3 == 0) {
      meter.observe(tarvo::sse::Data{std::string(step)});
      reference.feed(step, /*event=*/true);
    } else if (how % 3 == 1) {
      meter.observe(tarvo::sse::Done{});
    } else {
      meter.observe_body(step);
      reference.feed(step, /*event=*/false);
    }
    if (!(meter.metered() == reference.metered())) std::abort();
  }
  check_json_form(meter.metered());
  return 0;
}
