#pragma once
// Why a phase change was refused after its body was read. Each variant has a status and a
// message; the answer is that status with a JSON body, keys in this order:
//
//   {"error":{"message":"missing or invalid admin token","type":"control_error"}}

#include <cstdint>
#include <string>
#include <variant>

namespace tarvo::control {

class ControlError {
 public:
  struct Unauthorized {  // 401
    bool operator==(const Unauthorized&) const = default;
  };
  struct UnconfirmedEscalation {  // 403; the candidate's shares, 0 to 100
    std::uint8_t from = 0;
    std::uint8_t to = 0;
    bool operator==(const UnconfirmedEscalation&) const = default;
  };
  struct MissingReason {  // 400
    bool operator==(const MissingReason&) const = default;
  };
  struct StoreUnavailable {  // 503; the phase change could not be committed to the state store
    std::string reason;
    bool operator==(const StoreUnavailable&) const = default;
  };
  using Variant =
      std::variant<Unauthorized, UnconfirmedEscalation, MissingReason, StoreUnavailable>;

  Variant value;

  [[nodiscard]] unsigned status() const;
  [[nodiscard]] std::string message() const;
  // {"error":{"message":M,"type":"control_error"}}, compact.
  [[nodiscard]] std::string body() const;

  bool operator==(const ControlError&) const = default;
};

}  // namespace tarvo::control
