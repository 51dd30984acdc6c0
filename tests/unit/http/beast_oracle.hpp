#pragma once
// Beast's HTTP parsers as an oracle for the server's and the plain client's own (http/wire_parse):
// a byte stream read request after request the way the server reads it, or an answer the way
// the plain client reads it, once by each parser, with the same caps. The stream arrives in reads
// whose sizes the caller picks: a first read of `first` bytes, then reads of `step` bytes.
//
// Used by the unit tests and the fuzz targets to hold the two to the same results.

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
#include "common/limits.hpp"
#include "http/client/response_body.hpp"
#include "http/message.hpp"
#include "http/read_buffer.hpp"
#include "http/request_head.hpp"
#include "http/wire_parse.hpp"

namespace tarvo::http::oracle {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

// A connection's reads without a socket.
class Feed {
 public:
  Feed(std::string_view stream, std::size_t first, std::size_t step)
      : stream_(stream), next_(std::max<std::size_t>(first, 1)), step_(std::max<std::size_t>(step, 1)) {}

  // Reads once into `buffer`; false at the end of the stream.
  bool read_more() {
    if (fed_ == stream_.size()) return false;
    const std::size_t n = std::min(next_, stream_.size() - fed_);
    next_ = step_;
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), stream_.data() + fed_, n);
    buffer.commit(n);
    fed_ += n;
    return true;
  }
  [[nodiscard]] std::size_t used() const { return fed_ - buffer.size(); }

  boost::beast::flat_buffer buffer;

 private:
  std::string_view stream_;
  std::size_t next_;
  std::size_t step_;
  std::size_t fed_ = 0;
};

// --- Beast, driven as the server and the client drove it before they parsed by hand ---------

// One step of `parser` over `bytes`; a field too long for Beast (it throws) is header_limit.
template <bool is_request, class Body>
std::size_t put_some(beast_http::parser<is_request, Body>& parser, boost::asio::const_buffer bytes,
                     error_code& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    ec = beast_http::error::header_limit;
    return 0;
  }
}

// Feeds the buffered bytes until done or wanting more; an unfinished body line of `line_limit`
// bytes is header_limit.
template <bool is_request, class Body>
error_code parse_buffered(beast_http::parser<is_request, Body>& parser,
                          boost::beast::flat_buffer& buffer, std::size_t line_limit) {
  error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = put_some(parser, buffer.data(), ec);
    buffer.consume(used);
    if (ec == beast_http::error::need_more) {
      if (buffer.size() >= line_limit) return beast_http::error::header_limit;
      return {};
    }
    if (ec == beast_http::error::need_buffer) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return ec;
}

// Feeds the buffered bytes until the head is whole; a head past `head_limit` in all is
// header_limit.
template <bool is_request, class Body>
error_code parse_head_buffered(beast_http::parser<is_request, Body>& parser,
                               boost::beast::flat_buffer& buffer, std::size_t& head_bytes,
                               std::size_t head_limit) {
  while (buffer.size() > 0) {
    error_code ec;
    const std::size_t used = put_some(parser, buffer.data(), ec);
    buffer.consume(used);
    head_bytes += used;
    if (head_bytes > head_limit) return beast_http::error::header_limit;
    if (parser.is_header_done()) return {};
    if (ec && ec != beast_http::error::need_more) return ec;
    if (ec || used == 0) break;
  }
  return {};
}

// Header lines ordered by name (and by arrival within a name), as Beast keeps them: it puts a
// repeated name next to its first line, where the server keeps the lines in arrival order.
inline Headers by_name(Headers headers) {
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return headers;
}

template <class Fields>
Headers folded(const Fields& fields) {
  Headers headers;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    ascii_lower_in_place(name);
    headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return by_name(std::move(headers));
}

// --- requests ------------------------------------------------------------------------------

struct Read {
  std::string method;
  std::string target;
  unsigned version = 0;
  Headers headers;
  std::string body;
  bool operator==(const Read&) const = default;
};

inline std::string shown(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += " [" + name + ": " + value + "]";
  return out;
}

inline void PrintTo(const Read& r, std::ostream* os) {
  *os << r.method << ' ' << r.target << " v" << r.version << shown(r.headers) << " body("
      << r.body.size() << ")";
}

struct Served {
  std::vector<Read> requests;
  unsigned refusal = 0;      // the status of the answer that ended the connection, if any
  bool cut = false;  // the stream ended inside a request (its head or its body)
  bool operator==(const Served&) const = default;
};

// Whether the connection ended inside a request refused as malformed or too long, or cut. Such
// an end may come at another point with other reads: a fault in a head or in trailer fields that
// never end is seen before their end, or not (Beast waits for the whole head, or all trailers,
// once a read left them unfinished); a head both malformed and too long is refused as either.
inline bool ends_unfinished(const Served& s) {
  return s.refusal == 400 || s.refusal == 431 || (s.refusal == 0 && s.cut);
}

// Requests read as the server reads them: a POST reads its body, any other method with a body
// ends the connection (answered, then closed), and so does one that does not keep alive.
inline Served serve_beast(std::string_view stream, std::size_t first, std::size_t step) {
  using RequestParser = beast_http::request_parser<beast_http::string_body>;
  Served out;
  Feed conn(stream, first, step);
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::max_request_head));
    parser.body_limit(boost::none);
    std::size_t head_bytes = 0;
    for (;;) {
      if (conn.buffer.size() > 0) {
        const auto ec =
            parse_head_buffered(parser, conn.buffer, head_bytes, limits::max_request_head);
        if (ec) {
          out.refusal = ec == beast_http::error::header_limit ? 431 : 400;
          return out;
        }
        if (parser.is_header_done()) break;
      }
      if (!conn.read_more()) {
        out.cut = parser.got_some() || conn.buffer.size() > 0;
        return out;
      }
    }
    const auto& msg = parser.get();
    const std::size_t hosts = msg.count(beast_http::field::host);
    const bool te = msg.count(beast_http::field::transfer_encoding) != 0;
    if ((te && !parser.chunked()) || hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
      out.refusal = 400;
      return out;
    }
    Headers headers = folded(msg);  // the head's fields (Beast adds a chunked body's trailers)
    const bool body_pending = !parser.is_done();
    if (body_pending && msg.method_string() != "POST") return out;
    if (body_pending) {
      const auto length = parser.content_length();
      if (length && *length > limits::max_request_body) {
        out.refusal = 413;
        return out;
      }
      parser.body_limit(limits::max_request_body);
      auto ec = parse_buffered(parser, conn.buffer, limits::max_request_head);
      while (!ec && !parser.is_done()) {
        if (!conn.read_more()) {
          out.cut = true;
          return out;
        }
        // Once Beast has begun a last chunk's line, it asserts (where assertions are on) that
        // the next call brings at least the five bytes of "0\r\n\r\n": gather that many first.
        // A stream that ends short of them ends inside the body either way.
        while (parser.chunked() && conn.buffer.size() < 5) {
          if (!conn.read_more()) {
            out.cut = true;
            return out;
          }
        }
        ec = parse_buffered(parser, conn.buffer, limits::max_request_head);
      }
      if (ec) {
        out.refusal = ec == beast_http::error::body_limit ? 413 : 400;
        return out;
      }
    }
    out.requests.push_back(Read{std::string(msg.method_string()), std::string(msg.target()),
                                msg.version(), std::move(headers), msg.body()});
    const bool keeps = msg.version() < 11 && te ? false : msg.keep_alive();
    if (!keeps) return out;
  }
}

// The same with the server's own reading (http/request_head.hpp).
inline Served serve_wire(std::string_view stream, std::size_t first, std::size_t step) {
  Served out;
  Feed conn(stream, first, step);
  for (;;) {
    Request request;
    wire::HeadReader head;
    for (;;) {
      if (conn.buffer.size() > 0) {
        const wire::Parse r = head.request(buffered(conn.buffer), limits::max_request_head, request);
        if (r == wire::Parse::done) break;
        if (r != wire::Parse::need_more) {
          out.refusal = head_refusal(r);
          return out;
        }
      }
      if (!conn.read_more()) {
        out.cut = conn.buffer.size() > 0;
        return out;
      }
    }
    conn.buffer.consume(head.size());
    if (ambiguous_head(head)) {
      out.refusal = 400;
      return out;
    }
    const bool body_pending = has_body(head);
    if (body_pending && request.method != "POST") return out;
    bool trailers_close = false;
    if (body_pending) {
      if (body_too_large(head)) {
        out.refusal = 413;
        return out;
      }
      wire::BodyReader reader = request_body(head);
      wire::Parse r = take_body(reader, conn.buffer, request.body);
      while (r == wire::Parse::need_more) {
        if (!conn.read_more()) {
          out.cut = true;
          return out;
        }
        r = take_body(reader, conn.buffer, request.body);
      }
      if (r != wire::Parse::done) {
        out.refusal = body_refusal(r);
        return out;
      }
      trailers_close = reader.trailers_close();
    }
    out.requests.push_back(Read{request.method, request.target, head.version(),
                                by_name(std::move(request.headers)), std::move(request.body)});
    if (!keeps_alive(head) || trailers_close) return out;
  }
}

// --- answers -------------------------------------------------------------------------------

struct Answer {
  bool head = false;    // a final head arrived
  unsigned status = 0;  // its status
  Headers headers;
  std::string body;       // the body's bytes read
  bool failed = false;    // the head or the body failed (or the stream ended inside them)
  bool reusable = false;  // the connection could carry another request
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << "head " << a.head << " status " << a.status << shown(a.headers) << " body \"" << a.body
      << "\" failed " << a.failed << " reusable " << a.reusable;
}

// What a failed answer is compared by: whether its final head arrived, and its status then.
inline Answer failed_answer(const Answer& a) {
  Answer out;
  out.head = a.head;
  out.status = a.head ? a.status : 0;
  out.failed = true;
  return out;
}

// An answer read as the plain client reads it: heads past 1xx, then the body piece by piece
// (each at most what the buffer holds), the socket read when nothing is buffered or the last
// piece got nothing.
inline Answer receive_beast_raw(std::string_view stream, std::size_t first, std::size_t step) {
  using ResponseParser = beast_http::response_parser<beast_http::buffer_body>;
  Answer out;
  Feed conn(stream, first, step);
  std::optional<ResponseParser> parser;
  do {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(static_cast<std::uint32_t>(limits::client_response_head));
    std::size_t head_bytes = 0;
    for (;;) {
      if (conn.buffer.size() > 0) {
        if (parse_head_buffered(*parser, conn.buffer, head_bytes, limits::client_response_head)) {
          out.failed = true;
          return out;
        }
        if (parser->is_header_done()) break;
      }
      if (!conn.read_more()) {
        out.failed = true;
        return out;
      }
    }
  } while (parser->get().result_int() / 100 == 1);
  out.head = true;
  out.status = parser->get().result_int();
  out.headers = folded(parser->get());
  bool read_first = conn.buffer.size() == 0;
  while (!parser->is_done()) {
    error_code ec;
    if (read_first && !conn.read_more()) parser->put_eof(ec);
    std::string piece(detail::piece_room(conn.buffer), '\0');
    auto& body = parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    body.more = true;
    if (!ec) ec = parse_buffered(*parser, conn.buffer, limits::client_response_head);
    const std::size_t n = piece.size() - parser->get().body().size;
    out.body.append(piece.data(), n);
    if (ec) {
      out.failed = true;
      return out;
    }
    read_first = n == 0 || conn.buffer.size() == 0;
  }
  out.reusable = parser->keep_alive() && conn.buffer.size() == 0;
  return out;
}

// The same with the plain client's own reading (http/client/response_body.hpp).
inline Answer receive_wire_raw(std::string_view stream, std::size_t first, std::size_t step) {
  Answer out;
  Feed conn(stream, first, step);
  wire::HeadReader head;
  do {
    head = wire::HeadReader();
    out.headers.clear();
    for (;;) {
      if (conn.buffer.size() > 0) {
        const wire::Parse r = head.response(buffered(conn.buffer), limits::client_response_head,
                                            out.status, out.headers);
        if (r == wire::Parse::done) break;
        if (r != wire::Parse::need_more) {
          out.failed = true;
          return out;
        }
      }
      if (!conn.read_more()) {
        out.failed = true;
        return out;
      }
    }
    conn.buffer.consume(head.size());
  } while (detail::interim_head(out.status));
  out.head = true;
  wire::BodyReader body = detail::answer_body(head, out.status);
  bool read_first = conn.buffer.size() == 0;
  while (!body.done()) {
    if (read_first && !conn.read_more() && !body.end_at_close()) {
      out.failed = true;
      return out;
    }
    if (body.done()) break;
    std::string piece;
    const wire::Parse r = take_body(body, conn.buffer, piece, detail::piece_room(conn.buffer));
    out.body += piece;
    if (r == wire::Parse::bad || r == wire::Parse::too_long) {
      out.failed = true;
      return out;
    }
    read_first = piece.empty() || conn.buffer.size() == 0;
  }
  out.reusable = detail::reusable_after(body, detail::answer_keeps_alive(head, body), conn.buffer);
  return out;
}

inline Answer receive_beast(std::string_view stream, std::size_t first, std::size_t step) {
  Answer a = receive_beast_raw(stream, first, step);
  return a.failed ? failed_answer(a) : a;
}

inline Answer receive_wire(std::string_view stream, std::size_t first, std::size_t step) {
  Answer a = receive_wire_raw(stream, first, step);
  a.headers = by_name(std::move(a.headers));
  return a.failed ? failed_answer(a) : a;
}

}  // namespace tarvo::http::oracle
