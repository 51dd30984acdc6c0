#pragma once
// What a route handler sees and returns, free of the HTTP library: a request read whole, and a
// response that is either whole or a body stream the server relays piece by piece.
//
// Header names are lower case (the server folds them once); values are the bytes received.
// A streamed response is written with chunked transfer encoding: each piece `next` yields is
// sent as it comes, `end` closes the body cleanly, `failed` cuts the connection so the client
// sees an incomplete body. The server drops the stream when it ends, fails or the client leaves.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace tarvo::http {

namespace asio = boost::asio;

// Header lines in arrival order; names lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by its lower-case name.
inline std::optional<std::string_view> header_value(const Headers& headers,
                                                    std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, query included
  Headers headers;
  std::string body;  // read whole; at most limits::max_request_body
};

// One step of a streamed body.
struct StreamPiece {
  enum class Kind { data, end, failed };
  Kind kind = Kind::end;
  std::string bytes;  // for data: never empty

  static StreamPiece data(std::string bytes) { return {Kind::data, std::move(bytes)}; }
  static StreamPiece end() { return {Kind::end, {}}; }
  static StreamPiece failed() { return {Kind::failed, {}}; }
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece. Called again only after the previous piece was written to the client.
  virtual asio::awaitable<StreamPiece> next() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;                     // written in this order; framing headers are the server's
  std::string body;                    // a whole body (ignored when `stream` is set)
  std::unique_ptr<BodyStream> stream;  // a streamed body, relayed with chunked encoding

  static Response text(unsigned status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", content_type);
    r.body = std::move(body);
    return r;
  }
};

}  // namespace tarvo::http
