#pragma once
// HTTP/1.1 message parsing shared by the server's request reading and the plain client's answer
// reading (RFC 9112): the field lines of a head, the framing they announce, and a body's bytes
// taken out of a connection's buffer as it arrives (a length, chunks, or up to the close).
//
// Strict on purpose, so no two readers of the same bytes can disagree on where a message ends: a
// line ends in CRLF only (a bare LF is malformed), a field name is a token followed at once by
// the colon, a folded line (obs-fold) is refused, a field value holds no control byte but HTAB,
// two transfer-coding fields after a chunked one, a length with chunked, or lengths that differ
// are malformed. Every function works on what is buffered so far and says `need_more` when the
// rest decides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarvo::http::wire {

enum class Parse : std::uint8_t {
  done,       // the thing asked for is whole
  need_more,  // nothing wrong so far; more bytes decide
  bad,        // malformed
  too_long,   // past a limit (a field, a head, a body)
};

[[nodiscard]] bool is_token_char(char c);

// What the framing fields of a head said, gathered as the fields are read.
struct Framing {
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;  // some transfer-encoding field was seen
  bool chunked = false;            // the last transfer coding is chunked
  bool close = false;              // a connection token "close"
  bool keep_alive = false;         // a connection token "keep-alive"
  bool proxy_close = false;        // the same in proxy-connection (answers only)
  bool proxy_keep_alive = false;
  unsigned hosts = 0;
  bool expect_continue = false;    // the first expect field is "100-continue"
  bool expect_seen = false;
};

// Parses the field lines starting at `p` up to the empty line that ends them. Each field is
// appended to `out` (name folded to lower case, value without its surrounding whitespace) and
// its framing noted in `framing`. `p` moves past each whole line, so a later call with more bytes
// goes on where this one stopped. A name or value longer than 65,535 bytes is too_long.
Parse parse_fields(const char*& p, const char* last, Headers& out, Framing& framing);

// A head read out of a connection's buffer as it arrives: the start line, then the field lines.
// Each call gets every buffered byte from the head's first one (the buffer keeps them until the
// head is whole) and goes on where the last call stopped. A head longer than `limit` bytes in
// all is too_long, but a fault found within its first `limit` bytes is bad.
class HeadReader {
 public:
  // "method SP target SP HTTP/1.x CRLF" and the fields, into `out` (its body untouched).
  Parse request(std::string_view bytes, std::size_t limit, Request& out);
  // "HTTP/1.x SP 3DIGIT SP reason CRLF" and the fields; the status into `status`.
  Parse response(std::string_view bytes, std::size_t limit, unsigned& status, Headers& out);

  [[nodiscard]] unsigned version() const { return version_; }
  [[nodiscard]] const Framing& framing() const { return framing_; }
  // The head's length once it is whole.
  [[nodiscard]] std::size_t size() const { return parsed_; }

 private:
  Parse fields(std::string_view bytes, std::size_t limit, Headers& out);

  Framing framing_;
  unsigned version_ = 0;
  std::size_t parsed_ = 0;  // bytes of the head read: the start line and whole field lines
};

// A message body taken out of the buffer as it arrives. The chunked form also reads the chunk
// lines (sizes, extensions) and the trailer fields, which are checked and dropped; an unfinished
// chunk line of `line_limit` bytes or trailer fields of more than `line_limit` bytes in all are
// bad, and so is a chunk past `cap` bytes of body in all (too_long).
class BodyReader {
 public:
  enum class Mode : std::uint8_t { none, length, chunked, until_close };

  BodyReader() = default;
  static BodyReader of_length(std::uint64_t length);
  static BodyReader of_chunks(std::uint64_t cap, std::size_t line_limit);
  static BodyReader until_close();

  [[nodiscard]] Mode mode() const { return mode_; }
  [[nodiscard]] bool done() const { return done_; }

  // The next run of body bytes at `p`, at most `max` of them (max > 0), into `data` (a view of
  // the buffer); `p` moves past what was read. Returns done once the body ended, need_more when
  // the buffer holds no more of it; `data` may be non-empty along with either.
  Parse next(const char*& p, const char* last, std::size_t max, std::string_view& data);

  // The same, appended to `out`, at most `room` bytes, as many as the buffer holds.
  Parse take(const char*& p, const char* last, std::size_t room, std::string& out);

  // Whether a trailer field said "connection: close" (other connection tokens there are ignored).
  [[nodiscard]] bool trailers_close() const { return trailers_close_; }

  // The connection closed: whether the body ended with it (a body that runs to the close).
  bool end_at_close();

 private:
  Parse chunk_line(const char*& p, const char* last);
  Parse trailers(const char*& p, const char* last);

  enum class Chunk : std::uint8_t { size, data, data_end, trailers };
  Mode mode_ = Mode::none;
  bool done_ = true;
  Chunk chunk_ = Chunk::size;
  std::uint64_t remaining_ = 0;  // of the length, or of the current chunk
  std::uint64_t cap_ = 0;        // body bytes the chunks may still announce
  std::size_t line_limit_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool trailers_close_ = false;
};

}  // namespace tarvo::http::wire
