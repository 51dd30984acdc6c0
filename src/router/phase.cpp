/*
 * Converts a rollout phase to and from JSON and answers questions about it from the variant
 * alternative it holds. Text is parsed first and then passes the same checks as a ready-made JSON
 * value; bad input comes back as an error text rather than an exception. The two writers emit the
 * same members: one builds the string by hand to fix the key order, the other fills a generic
 * object.
 */
#include "router/phase.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/overloaded.hpp"

namespace tarvo::router {
namespace {

constexpr std::string_view known_tags = R"("off", "shadow", "canary", "cut" or "split")";

// A JSON integer from 0 to 255. Floats (5.0, 5.5) are refused like any other non-integer.
// Parsed text stores non-negative integers as unsigned; values built in code may be signed.
std::optional<std::uint8_t> percent_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // The range is checked before narrowing: 256 cast straight to eight bits would become 0 and
    // pass as a valid percent.
    if (n <= 255) return static_cast<std::uint8_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::uint8_t Phase::candidate_percent() const {
  // The visit must cover each alternative, so adding a phase without a case here does not compile.
  return std::visit(
      Overloaded{
          [](const Off&) -> std::uint8_t { return 0; },
          [](const Shadow&) -> std::uint8_t { return 0; },
          [](const Canary& c) -> std::uint8_t { return c.percent > 100 ? 100 : c.percent; },
          [](const Cut&) -> std::uint8_t { return 100; },
          [](const Split& s) -> std::uint8_t { return s.to_candidate ? 100 : 0; },
      },
      value);
}

bool Phase::is_transitional() const {
  return std::holds_alternative<Shadow>(value) || std::holds_alternative<Canary>(value);
}

std::string_view Phase::tag() const {
  // Indexed by position in Phase::Variant, so both orders must match: Canary is index 2 and yields
  // "canary". Reordering only one of them still compiles but mislabels phases.
  static constexpr std::string_view tags[] = {"off", "shadow", "canary", "cut", "split"};
  return tags[value.index()];
}

Result<Phase, std::string> phase_from_json(const nlohmann::json& value) {
  // find on a non-object just returns end, so without this check an array would be reported as a
  // missing key.
  if (!value.is_object()) {
    return Err{std::string(R"(a phase must be a JSON object such as {"phase":"shadow"}, not )") +
               value.type_name()};
  }
  auto tag_it = value.find("phase");
  if (tag_it == value.end()) return Err{std::string(R"(missing key "phase")")};
  if (!tag_it->is_string()) {
    return Err{std::string(R"(key "phase" must be a string: )") + std::string(known_tags)};
  }
  const auto& tag = tag_it->get_ref<const std::string&>();
  // Members a phase does not use are ignored: {"phase":"off","percent":5} reads as off.
  if (tag == "off") return Phase::off();
  if (tag == "shadow") return Phase::shadow();
  if (tag == "cut") return Phase::cut();
  if (tag == "canary") {
    auto it = value.find("percent");
    if (it == value.end()) {
      return Err{std::string(R"(missing key "percent": a canary phase needs an integer 0-255)")};
    }
    auto percent = percent_of(*it);
    if (!percent) return Err{std::string(R"(key "percent" must be an integer 0-255)")};
    return Phase::canary(*percent);
  }
  if (tag == "split") {
    auto it = value.find("to_candidate");
    if (it == value.end()) {
      return Err{std::string(R"(missing key "to_candidate": a split phase needs true or false)")};
    }
    if (!it->is_boolean()) return Err{std::string(R"(key "to_candidate" must be true or false)")};
    return Phase::split(it->get<bool>());
  }
  return Err{std::string(R"(key "phase" names no known phase; expected )") +
             std::string(known_tags)};
}

Result<Phase, std::string> phase_from_text(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is tested before anything
  // reads it.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Err{std::string("a phase must be well-formed JSON")};
  return phase_from_json(value);
}

std::string write_phase(const Phase& phase) {
  std::string out = R"({"phase":")";
  out += phase.tag();
  out += '"';
  if (const auto* c = std::get_if<Phase::Canary>(&phase.value)) {
    out += R"(,"percent":)";
    // The percent is written unclamped, so a canary of 150 reads back as 150.
    out += std::to_string(c->percent);
  } else if (const auto* s = std::get_if<Phase::Split>(&phase.value)) {
    out += R"(,"to_candidate":)";
    out += s->to_candidate ? "true" : "false";
  }
  out += '}';
  return out;
}

void to_json(nlohmann::json& out, const Phase& phase) {
  out = nlohmann::json::object();
  out["phase"] = phase.tag();
  if (const auto* c = std::get_if<Phase::Canary>(&phase.value)) {
    out["percent"] = c->percent;
  } else if (const auto* s = std::get_if<Phase::Split>(&phase.value)) {
    out["to_candidate"] = s->to_candidate;
  }
}

}  // namespace tarvo::router
