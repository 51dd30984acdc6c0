#pragma once
// Token metering of one answer: the backend's own usage count when it reports one, otherwise
// the number of streamed chunks that carried answer text.
//
// Create one Meter per answer. Feed a streamed answer's decoded events to `observe`, a whole
// answer's body to `observe_body`; take `metered()` when the answer is complete or abandoned.
// Nothing here fails or logs: what cannot be read is ignored. No lock of its own.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_scan.hpp"
#include "sse/decoder.hpp"

namespace tarvo::meter {

// The backend's count.
struct Reported {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool operator==(const Reported&) const = default;
};

// No count arrived: streamed chunks that carried answer text.
struct Unreported {
  std::uint64_t deltas = 0;
  bool operator==(const Unreported&) const = default;
};

// A meter's result. JSON form, members in this order:
//   {"kind":"reported","prompt_tokens":P,"completion_tokens":C}
//   {"kind":"unreported","deltas":N}
struct Metered {
  std::variant<Reported, Unreported> form;

  [[nodiscard]] bool reported() const { return std::holds_alternative<Reported>(form); }
  // prompt + completion (saturating) when reported; 0 otherwise.
  [[nodiscard]] std::uint64_t tokens() const;
  // Appends the compact JSON form to `out`.
  void append_json(std::string& out) const;
  [[nodiscard]] nlohmann::ordered_json json() const;

  bool operator==(const Metered&) const = default;
};

// Lets `ordered_json j = metered;` embed the JSON form (ordered_json keeps member order).
void to_json(nlohmann::ordered_json& j, const Metered& m);

class Meter {
 public:
  // Takes a usage count and counts a text chunk from one stream event; Done changes nothing.
  // `also`, when given, is handed every call of the event's scan (another reader of the same
  // event). True when the event is data whose text is a JSON object.
  bool observe(const sse::Event& event, json::Listener* also = nullptr);
  // Takes a usage count from a whole answer body; its choices are not looked at.
  void observe_body(std::string_view body);
  [[nodiscard]] Metered metered() const;

 private:
  std::optional<Reported> usage_;
  std::uint64_t deltas_ = 0;
};

}  // namespace tarvo::meter
