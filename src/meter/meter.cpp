/*
 * Keeps one answer's usage count and its number of text chunks side by side, and writes the
 * outcome as JSON. Both observers read text through scan_answer, and metered() picks between the
 * two tallies only when asked, so a usage count that arrives after many chunks still wins.
 * append_json and json() spell the same members in the same order, so a change to one needs the
 * same change in the other.
 */
#include "meter/meter.hpp"

#include <array>
#include <charconv>

#include "common/saturating.hpp"
#include "meter/answer_scan.hpp"

namespace tarvo::meter {
namespace {

void append_number(std::string& out, std::uint64_t v) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  (void)ec;  // 20 digits always fit
  out.append(digits.data(), end);
}

}  // namespace

std::uint64_t Metered::tokens() const {
  if (const auto* r = std::get_if<Reported>(&form)) {
    return saturating_add(r->prompt_tokens, r->completion_tokens);
  }
  return 0;
}

void Metered::append_json(std::string& out) const {
  if (const auto* r = std::get_if<Reported>(&form)) {
    out += R"({"kind":"reported","prompt_tokens":)";
    append_number(out, r->prompt_tokens);
    out += R"(,"completion_tokens":)";
    append_number(out, r->completion_tokens);
  } else {
    out += R"({"kind":"unreported","deltas":)";
    // Metered has just two forms, so failing the Reported test leaves Unreported and std::get
    // finds it.
    append_number(out, std::get<Unreported>(form).deltas);
  }
  out += '}';
}

nlohmann::ordered_json Metered::json() const {
  nlohmann::ordered_json j;
  if (const auto* r = std::get_if<Reported>(&form)) {
    j["kind"] = "reported";
    j["prompt_tokens"] = r->prompt_tokens;
    j["completion_tokens"] = r->completion_tokens;
  } else {
    j["kind"] = "unreported";
    j["deltas"] = std::get<Unreported>(form).deltas;
  }
  return j;
}

void to_json(nlohmann::ordered_json& j, const Metered& m) {
  j = m.json();
}

bool Meter::observe(const sse::Event& event, json::Listener* also) {
  const auto* data = std::get_if<sse::Data>(&event);
  if (data == nullptr) return false;
  auto facts = scan_answer(data->text, also);
  if (!facts) return false;
  // Replaces, never adds: chunks reporting 5 and then 9 completion tokens leave 9, and a chunk
  // without usage keeps the earlier count.
  if (facts->usage) usage_ = facts->usage;
  // One per event, however many of its choices hold text.
  if (facts->text_chunk) deltas_ = saturating_add(deltas_, 1);
  return true;
}

void Meter::observe_body(std::string_view body) {
  auto facts = scan_answer(body);
  if (facts && facts->usage) usage_ = facts->usage;
}

Metered Meter::metered() const {
  // A reported count of zero tokens is still a report; the chunks count only when no usage came at
  // all.
  if (usage_) return Metered{*usage_};
  return Metered{Unreported{deltas_}};
}

}  // namespace tarvo::meter
