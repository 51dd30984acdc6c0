#pragma once
// One chat-completions endpoint the gateway can send a request to. A plain value: decisions
// carry their own copies, so they stay valid after the router's lock is released.

#include <optional>
#include <string>

namespace tarvo::router {

struct Backend {
  std::string name;                  // "incumbent" or "candidate"
  std::string base_url;              // as given on the command line; forwarding appends the path
  std::optional<std::string> model;  // replaces the client's model name when present

  bool operator==(const Backend&) const = default;
};

}  // namespace tarvo::router
