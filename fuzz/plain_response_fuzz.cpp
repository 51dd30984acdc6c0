// The outbound client's plain HTTP reading of an answer, without the socket: heads parsed out of
// the connection's buffer (interim 1xx heads passed over), then the body a piece at a time as
// plain_next reads it, to the end of the body or of the stream.
//
// The same bytes are read twice, once arriving whole and once in reads of a size the input
// picks: the status, the body and whether the answer failed must not depend on how the bytes
// arrived. The body is never longer than the input, nor than an announced length (none for 204
// and 304); a piece never exceeds its buffer; an unfinished chunk line never outgrows the head
// limit; the final status is never an interim one.
//
// Input: byte 0 is the read size (0: 1 byte; n: 5 * n); byte 1, when its low four bits are all
// set, asks for a header line near the head cap in the middle of the stream (bits 4-6: how far
// from the cap; reads are then at least 1 KiB); the rest is the stream.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "http/buffered_parse.hpp"
#include "http/client/response_body.hpp"
#include "stream_reads.hpp"

namespace {

namespace http = boost::beast::http;
namespace limits = tarvo::limits;
using tarvo::http::detail::ResponseParser;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Answer {
  bool head = false;    // a final head arrived
  unsigned status = 0;  // its status
  std::string body;     // the body's bytes read
  bool failed = false;  // the head or the body failed (or the stream ended inside them)
  bool operator==(const Answer&) const = default;
};

using Connection = tarvo::fuzz::StreamReads;

// Reads a whole head into a fresh `parser`, as the client does; false when it failed.
bool read_head(Connection& conn, std::optional<ResponseParser>& parser) {
  parser.emplace();
  tarvo::http::detail::limit_response_parser(*parser);
  std::size_t head_bytes = 0;
  const std::size_t head_start = conn.used();
  for (;;) {
    if (conn.buffer.size() > 0) {
      if (tarvo::http::parse_head_buffered(*parser, conn.buffer, head_bytes,
                                           limits::client_response_head)) {
        return false;
      }
      if (parser->is_header_done()) {
        check(conn.used() - head_start <= limits::client_response_head);
        return true;
      }
    }
    if (!conn.read_more()) return false;
  }
}

Answer receive(std::string_view stream, std::size_t step) {
  Answer out;
  Connection conn(stream, step);
  std::optional<ResponseParser> parser;
  std::size_t heads = 0;
  do {
    if (!read_head(conn, parser)) {
      out.failed = true;
      return out;
    }
    ++heads;
  } while (tarvo::http::detail::interim_head(*parser));
  check(heads <= stream.size() / 12 + 1);  // "HTTP/1.1 1xx\r\n\r\n" at the least, but the last
  out.head = true;
  out.status = parser->get().result_int();
  check(out.status <= 999 && out.status / 100 != 1);  // (three digits: "099" reads as 99)

  // As plain_next: the socket is read when nothing is buffered or the last parse gave the body
  // nothing; each piece is sized to what the buffer holds.
  std::size_t rounds = 0;
  bool read_first = conn.buffer.size() == 0;
  while (!parser->is_done()) {
    check(++rounds <= 2 * stream.size() + 4);  // every round moves a byte or ends the body
    boost::system::error_code ec;
    if (read_first) {
      check(conn.buffer.size() < limits::client_response_head);  // an unfinished line, at most
      // At the end of the stream the parser is told so.
      if (!conn.read_more()) {
        parser->put_eof(ec);
        check(ec || parser->is_done());
      }
    }
    std::string piece(tarvo::http::detail::piece_room(conn.buffer), '\0');
    check(piece.size() <= limits::plain_read_piece);
    tarvo::http::detail::begin_piece(*parser, piece.data(), piece.size());
    if (!ec) ec = tarvo::http::parse_buffered(*parser, conn.buffer, limits::client_response_head);
    const std::size_t n = tarvo::http::detail::piece_size(*parser, piece.size());
    check(n <= piece.size());
    out.body.append(piece.data(), n);
    if (ec) {
      out.failed = true;
      return out;
    }
    read_first = n == 0 || conn.buffer.size() == 0;
  }
  const bool bodiless = out.status == 204 || out.status == 304;
  if (const auto length = parser->content_length(); length && !bodiless) {
    check(out.body.size() == *length);
  }
  if (bodiless) check(out.body.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = data[0] == 0 ? 1 : std::size_t{data[0]} * 5;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  tarvo::fuzz::add_long_line(stream, data[1], limits::client_response_head, step);
  const Answer whole = receive(stream, stream.size() + 1);
  const Answer split = receive(stream, step);
  check(whole == split);
  check(whole.body.size() <= stream.size());
  return 0;
}
