#pragma once
// The capture store's error, in three forms:
//   Io       an operating-system failure on a path: "{context} failed for {path}"
//            (the system's error is kept as the cause, outside the message);
//   Refused  redaction refused a text: "capture dropped: {refused}";
//   Step     a step of building a frame failed:
//            "{context} failed — the log may be truncated or the key wrong".
// Contexts are fixed texts (string literals), never built at run time.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "capture/redact/redact.hpp"

namespace tarvo::capture {

// The context of the error for a key file that others may read or write.
inline constexpr std::string_view key_permissions_context = "check key permissions";

// The context of the error for a capture log whose first frame does not open with the key.
inline constexpr std::string_view foreign_key_context = "open capture log with this key";

class StoreError {
 public:
  struct Io {
    std::filesystem::path path;
    std::string_view context;
    std::error_code cause;
  };
  struct Refused {
    capture::Refused refused;
  };
  struct Step {
    std::string_view context;
  };
  using Form = std::variant<Io, Refused, Step>;

  // Each form converts to the error.
  StoreError(Io e) : form_(std::move(e)) {}       // NOLINT(google-explicit-constructor)
  StoreError(Refused e) : form_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  StoreError(Step e) : form_(e) {}                // NOLINT(google-explicit-constructor)

  // The "append capture" error for the log at `log_path`.
  static StoreError io(const std::filesystem::path& log_path, std::error_code cause) {
    return Io{log_path, "append capture", cause};
  }
  static StoreError io(std::string_view context, const std::filesystem::path& path, int err) {
    return Io{path, context, std::error_code(err, std::system_category())};
  }
  static StoreError step(std::string_view context) { return Step{context}; }

  [[nodiscard]] const Form& form() const { return form_; }
  [[nodiscard]] std::string message() const;

 private:
  Form form_;
};

}  // namespace tarvo::capture
