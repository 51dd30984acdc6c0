#pragma once
// One chat-completions endpoint the gateway can send a request to. A plain value: decisions
// carry their own copies, so they stay valid after the router's lock is released.

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::router {

// The names a backend goes by: the incumbent is the endpoint the clients' credentials belong to.
inline constexpr std::string_view incumbent_name = "incumbent";
inline constexpr std::string_view candidate_name = "candidate";

struct Backend {
  std::string name;                  // "incumbent" or "candidate"
  std::string base_url;              // as given on the command line; forwarding appends the path
  std::optional<std::string> model;  // replaces the client's model name when present

  bool operator==(const Backend&) const = default;
};

}  // namespace tarvo::router
