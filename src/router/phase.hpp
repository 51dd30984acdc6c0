#pragma once
// The rollout phase of one route and its JSON form.
//
//   off     incumbent only                  shadow  incumbent serves, candidate mirrored
//   canary  a hashed share to the candidate cut     candidate only
//   split   the whole route to one side
//
// A canary percent above 100 is stored and written as given and acts as 100 everywhere a share
// is computed. Written JSON puts the tag first: {"phase":"canary","percent":10}. The generic
// value (`to_json`) is an ordinary nlohmann object, so its keys come out in byte order.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace tarvo::router {

struct Phase {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Shadow {
    bool operator==(const Shadow&) const = default;
  };
  struct Canary {
    std::uint8_t percent = 0;
    bool operator==(const Canary&) const = default;
  };
  struct Cut {
    bool operator==(const Cut&) const = default;
  };
  struct Split {
    bool to_candidate = false;
    bool operator==(const Split&) const = default;
  };
  using Variant = std::variant<Off, Shadow, Canary, Cut, Split>;

  Variant value;

  static Phase off() { return {Off{}}; }
  static Phase shadow() { return {Shadow{}}; }
  static Phase canary(std::uint8_t percent) { return {Canary{percent}}; }
  static Phase cut() { return {Cut{}}; }
  static Phase split(bool to_candidate) { return {Split{to_candidate}}; }

  // The share of the route's traffic that the candidate serves, 0 to 100.
  [[nodiscard]] std::uint8_t candidate_percent() const;
  // True exactly for shadow and canary.
  [[nodiscard]] bool is_transitional() const;
  // The lower-case JSON tag: "off", "shadow", "canary", "cut" or "split".
  [[nodiscard]] std::string_view tag() const;

  bool operator==(const Phase&) const = default;
};

// Reads a phase object. The error text names the offending key.
Result<Phase, std::string> phase_from_json(const nlohmann::json& value);
// Parses JSON text, then reads it as a phase.
Result<Phase, std::string> phase_from_text(std::string_view text);

// Compact JSON with the tag first, e.g. {"phase":"split","to_candidate":true}.
std::string write_phase(const Phase& phase);

// The phase as a generic JSON value (keys in byte order once dumped).
void to_json(nlohmann::json& out, const Phase& phase);

}  // namespace tarvo::router
