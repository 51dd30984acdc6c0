#include "http/wire_parse.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/ascii.hpp"

namespace tarvo::http::wire {
namespace {

// Byte classes: a token character, a byte a field value or reason may hold (HTAB, visible
// ASCII, space, obs-text), and a byte a request target may hold (visible ASCII, obs-text).
enum : std::uint8_t { token = 1, text = 2, target = 4 };

constexpr std::array<std::uint8_t, 256> byte_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = 0;
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) k |= text;
    if (c > 0x20 && c != 0x7f) k |= target;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || (c < 0x80 && c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)) k |= token;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}();

bool is(char c, std::uint8_t k) {
  return (byte_classes[static_cast<unsigned char>(c)] & k) != 0;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t';
}

// Beast's parser (and so any reader this one has to agree with) keeps a field's name and value
// lengths in 16 bits.
constexpr std::size_t max_field_part = 65535;

// The first byte at or after `q` that a field value may not hold (a control byte but HTAB, or
// DEL), or `last`. Eight bytes at a time while none of them is below a space or DEL: a value's
// usual bytes cost about one instruction each.
const char* value_end(const char* q, const char* last) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (last - q >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, q, 8);
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t del = w ^ (ones * 0x7f);
    if ((below_space | ((del - ones) & ~del & highs)) != 0) break;
    q += 8;
  }
  while (q < last && is(*q, text)) ++q;
  return q;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `each` with every non-empty element of a comma-separated list, trimmed; false as soon as
// `each` does.
template <class Each>
bool each_element(std::string_view list, Each&& each) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trim(list.substr(0, comma));
    if (!element.empty() && !each(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool all_token(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is(c, token); });
}

bool parse_decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  v = n;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A content-length value: one length, or a list of equal ones; all equal to a length seen before.
bool note_length(std::string_view value, Framing& f) {
  if (f.chunked) return false;
  bool any = false;
  // An empty element ("5,,5", "5,") is malformed.
  std::string_view rest = value;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::uint64_t n = 0;
    if (!parse_decimal(trim(rest.substr(0, comma)), n)) return false;
    if (f.content_length && *f.content_length != n) return false;
    f.content_length = n;
    any = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return any;
}

// The transfer codings, read as a list of tokens up to the first byte that is neither a token's,
// a comma nor whitespace (what follows is ignored); chunked when the first "chunked" is the last.
bool note_transfer_encoding(std::string_view value, Framing& f) {
  if (f.chunked || f.content_length) return false;
  f.transfer_encoding = true;
  bool need_comma = false;
  bool chunked_seen = false;
  bool chunked_last = false;
  for (std::size_t i = 0;;) {
    while (i < value.size() && is_ws(value[i])) ++i;
    if (i == value.size()) break;
    if (is(value[i], token)) {
      if (need_comma) break;
      const std::size_t start = i;
      while (i < value.size() && is(value[i], token)) ++i;
      const bool is_chunked = ascii_iequals(value.substr(start, i - start), "chunked");
      chunked_last = is_chunked && !chunked_seen;
      chunked_seen = chunked_seen || is_chunked;
      need_comma = true;
      continue;
    }
    if (value[i] != ',') break;
    need_comma = false;
    ++i;
  }
  f.chunked = chunked_last;
  return true;
}

bool note_connection(std::string_view value, bool& close, bool& keep_alive) {
  return each_element(value, [&](std::string_view e) {
    if (!all_token(e)) return false;
    close = close || ascii_iequals(e, "close");
    keep_alive = keep_alive || ascii_iequals(e, "keep-alive");
    return true;
  });
}

bool note_field(std::string_view name, std::string_view value, Framing& f) {
  switch (name.size()) {
    case 4:
      if (name == "host") ++f.hosts;
      return true;
    case 6:
      if (name == "expect" && !f.expect_seen) {
        f.expect_seen = true;
        f.expect_continue = ascii_iequals(value, "100-continue");
      }
      return true;
    case 10:
      if (name == "connection") return note_connection(value, f.close, f.keep_alive);
      return true;
    case 14:
      if (name == "content-length") return note_length(value, f);
      return true;
    case 16:
      if (name == "proxy-connection") {
        return note_connection(value, f.proxy_close, f.proxy_keep_alive);
      }
      return true;
    case 17:
      if (name == "transfer-encoding") return note_transfer_encoding(value, f);
      return true;
    default:
      return true;
  }
}

// "HTTP/1.x" at `p`: the version as 10 or 11.
Parse parse_version(const char*& p, const char* last, unsigned& version) {
  static constexpr std::string_view prefix = "HTTP/1.";
  const std::size_t have = std::min<std::size_t>(static_cast<std::size_t>(last - p), 8);
  if (std::memcmp(p, prefix.data(), std::min(have, prefix.size())) != 0) return Parse::bad;
  if (have < 8) return Parse::need_more;
  if (p[7] != '0' && p[7] != '1') return Parse::bad;
  version = p[7] == '1' ? 11 : 10;
  p += 8;
  return Parse::done;
}

// CRLF at `p`.
Parse parse_crlf(const char*& p, const char* last) {
  if (p == last) return Parse::need_more;
  if (*p != '\r') return Parse::bad;
  if (last - p < 2) return Parse::need_more;
  if (p[1] != '\n') return Parse::bad;
  p += 2;
  return Parse::done;
}

// A run of bytes of class `k` followed by `end`; at least one.
Parse parse_run(const char*& p, const char* last, std::uint8_t k, char end) {
  const char* q = p;
  while (q < last && is(*q, k)) ++q;
  if (q == last) return Parse::need_more;
  if (*q != end || q == p) return Parse::bad;
  p = q + 1;
  return Parse::done;
}

// Chunk extensions up to the end of a chunk line's text: *( BWS ";" BWS name [ BWS "=" BWS
// ( token / quoted-string ) ] ). Whitespace that no ";" (or "=") follows is malformed.
bool valid_extensions(const char* p, const char* last) {
  auto skip_ws = [&] {
    const char* start = p;
    while (p < last && is_ws(*p)) ++p;
    return p != start;
  };
  auto token_run = [&] {
    const char* start = p;
    while (p < last && is(*p, token)) ++p;
    return p != start;
  };
  while (p != last) {
    skip_ws();
    if (p == last || *p != ';') return false;
    bool another = true;
    while (another) {  // ";" BWS name [ BWS "=" BWS value ], or ";" after a bare name
      ++p;
      skip_ws();
      if (!token_run()) return false;
      const bool space = skip_ws();
      if (p == last) return !space;
      another = *p == ';';
      if (another) continue;
      if (*p != '=') return false;
      ++p;
      skip_ws();
      if (p < last && *p == '"') {
        for (++p;; ++p) {
          if (p == last) return false;
          if (*p == '"') break;
          if (*p == '\\' && ++p == last) return false;
          if (!is(*p, text)) return false;
        }
        ++p;
      } else if (!token_run()) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool is_token_char(char c) {
  return is(c, token);
}

Parse parse_fields(const char*& p, const char* last, Headers& out, Framing& framing) {
  for (;;) {
    if (last - p < 2) return p < last && *p != '\r' && !is(*p, token) ? Parse::bad
                                                                      : Parse::need_more;
    if (p[0] == '\r') {
      if (p[1] != '\n') return Parse::bad;
      p += 2;
      return Parse::done;
    }
    const char* q = p;
    while (q < last && is(*q, token)) ++q;
    const auto name_size = static_cast<std::size_t>(q - p);
    if (name_size > max_field_part) return Parse::too_long;
    if (q == last) return Parse::need_more;
    if (*q != ':' || name_size == 0) return Parse::bad;
    ++q;
    while (q < last && is_ws(*q)) ++q;
    const char* value = q;
    q = value_end(q, last);
    if (static_cast<std::size_t>(q - value) > max_field_part) return Parse::too_long;
    if (q == last) return Parse::need_more;
    if (*q != '\r') return Parse::bad;
    // CRLF, and the next line's first byte: a space or tab there would fold this line.
    if (last - q >= 2 && q[1] != '\n') return Parse::bad;
    if (last - q < 3) return Parse::need_more;
    if (is_ws(q[2])) return Parse::bad;
    const char* trimmed = q;
    while (trimmed != value && is_ws(trimmed[-1])) --trimmed;
    std::string name(p, name_size);
    for (char& c : name) c = ascii_lower(c);
    const std::string_view v(value, static_cast<std::size_t>(trimmed - value));
    if (!note_field(name, v, framing)) return Parse::bad;
    out.emplace_back(std::move(name), v);
    p = q + 2;
  }
}

Parse HeadReader::request(std::string_view bytes, std::size_t limit, Request& out) {
  const char* const base = bytes.data();
  const char* const last = base + std::min(bytes.size(), limit);
  if (parsed_ == 0) {
    const char* p = base;
    Parse r = parse_run(p, last, token, ' ');
    const char* target_start = p;
    if (r == Parse::done) r = parse_run(p, last, target, ' ');
    const char* target_end = p - 1;
    if (r == Parse::done) r = parse_version(p, last, version_);
    if (r == Parse::done) r = parse_crlf(p, last);
    if (r == Parse::need_more && bytes.size() >= limit) return Parse::too_long;
    if (r != Parse::done) return r;
    out.method.assign(base, static_cast<std::size_t>(target_start - 1 - base));
    out.target.assign(target_start, static_cast<std::size_t>(target_end - target_start));
    parsed_ = static_cast<std::size_t>(p - base);
  }
  return fields(bytes, limit, out.headers);
}

Parse HeadReader::response(std::string_view bytes, std::size_t limit, unsigned& status,
                           Headers& out) {
  const char* const base = bytes.data();
  const char* const last = base + std::min(bytes.size(), limit);
  if (parsed_ == 0) {
    const char* p = base;
    Parse r = parse_version(p, last, version_);
    if (r == Parse::done) {
      // SP 3DIGIT SP
      const std::size_t have = std::min<std::size_t>(static_cast<std::size_t>(last - p), 5);
      for (std::size_t i = 0; i < have && r == Parse::done; ++i) {
        const char c = p[i];
        const bool ok = i == 0 || i == 4 ? c == ' ' : c >= '0' && c <= '9';
        if (!ok) r = Parse::bad;
      }
      if (r == Parse::done && have < 5) r = Parse::need_more;
      if (r == Parse::done) {
        status = static_cast<unsigned>((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0'));
        p += 5;
        while (p < last && is(*p, text)) ++p;
        r = parse_crlf(p, last);
      }
    }
    if (r == Parse::need_more && bytes.size() >= limit) return Parse::too_long;
    if (r != Parse::done) return r;
    parsed_ = static_cast<std::size_t>(p - base);
  }
  return fields(bytes, limit, out);
}

Parse HeadReader::fields(std::string_view bytes, std::size_t limit, Headers& out) {
  const char* const base = bytes.data();
  const char* const last = base + std::min(bytes.size(), limit);
  const char* p = base + parsed_;
  if (out.capacity() == 0) out.reserve(12);
  const Parse r = parse_fields(p, last, out, framing_);
  const bool whole = r == Parse::done;
  parsed_ = static_cast<std::size_t>(p - base);
  if (whole) return Parse::done;
  if (r == Parse::need_more && bytes.size() >= limit) return Parse::too_long;
  return r;
}

BodyReader BodyReader::of_length(std::uint64_t length) {
  BodyReader b;
  b.mode_ = length == 0 ? Mode::none : Mode::length;
  b.done_ = length == 0;
  b.remaining_ = length;
  return b;
}

BodyReader BodyReader::of_chunks(std::uint64_t cap, std::size_t line_limit) {
  BodyReader b;
  b.mode_ = Mode::chunked;
  b.done_ = false;
  b.cap_ = cap;
  b.line_limit_ = line_limit;
  return b;
}

BodyReader BodyReader::until_close() {
  BodyReader b;
  b.mode_ = Mode::until_close;
  b.done_ = false;
  return b;
}

bool BodyReader::end_at_close() {
  if (mode_ == Mode::until_close) done_ = true;
  return done_;
}

Parse BodyReader::next(const char*& p, const char* last, std::size_t max,
                       std::string_view& data) {
  data = {};
  if (done_) return Parse::done;
  const auto avail = static_cast<std::size_t>(last - p);
  switch (mode_) {
    case Mode::none:
      return Parse::done;
    case Mode::until_close: {
      const std::size_t n = std::min(avail, max);
      data = {p, n};
      p += n;
      return Parse::need_more;
    }
    case Mode::length: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, std::min(avail, max)));
      data = {p, n};
      p += n;
      remaining_ -= n;
      if (remaining_ != 0) return Parse::need_more;
      done_ = true;
      return Parse::done;
    }
    case Mode::chunked:
      break;
  }
  for (;;) {
    switch (chunk_) {
      case Chunk::data: {
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining_, std::min(static_cast<std::size_t>(last - p), max)));
        if (n == 0) return Parse::need_more;
        data = {p, n};
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = Chunk::data_end;
        return Parse::need_more;
      }
      case Chunk::data_end: {
        const Parse r = parse_crlf(p, last);
        if (r != Parse::done) return r;
        chunk_ = Chunk::size;
        break;
      }
      case Chunk::size: {
        const Parse r = chunk_line(p, last);
        if (r != Parse::done) return r;
        chunk_ = remaining_ == 0 ? Chunk::trailers : Chunk::data;
        break;
      }
      case Chunk::trailers: {
        const Parse r = trailers(p, last);
        if (r == Parse::done) done_ = true;
        return r;
      }
    }
  }
}

Parse BodyReader::take(const char*& p, const char* last, std::size_t room, std::string& out) {
  for (;;) {
    if (room == 0) return done_ ? Parse::done : Parse::need_more;
    std::string_view data;
    const Parse r = next(p, last, room, data);
    out.append(data);
    room -= data.size();
    if (r != Parse::need_more || data.empty()) return r;
  }
}

Parse BodyReader::chunk_line(const char*& p, const char* last) {
  // The line ends at its first CR, which a LF must follow; any other byte out of place (a bare
  // LF too) is malformed once the size was read, so a size past the cap is refused as such first.
  const auto avail = static_cast<std::size_t>(last - p);
  const void* cr = std::memchr(p, '\r', avail);
  if (cr == nullptr) return avail >= line_limit_ ? Parse::bad : Parse::need_more;
  const char* end = static_cast<const char*>(cr);
  if (end + 1 == last) return avail >= line_limit_ ? Parse::bad : Parse::need_more;
  if (end[1] != '\n') return Parse::bad;
  const char* q = p;
  std::uint64_t size = 0;
  for (int d = 0; q < end && (d = hex_digit(*q)) >= 0; ++q) {
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return Parse::bad;
    size = (size << 4) | static_cast<std::uint64_t>(d);
  }
  if (q == p) return Parse::bad;
  if (size > cap_) return Parse::too_long;
  if (!valid_extensions(q, end)) return Parse::bad;
  cap_ -= size;
  remaining_ = size;
  p = end + 2;
  return Parse::done;
}

Parse BodyReader::trailers(const char*& p, const char* last) {
  // Checked as head fields and dropped; framing fields have no place among them.
  Framing framing;
  framing.chunked = true;
  Headers ignored;
  const char* start = p;
  const Parse r = parse_fields(p, last, ignored, framing);
  trailer_bytes_ += static_cast<std::size_t>(p - start);
  trailers_close_ = trailers_close_ || framing.close;
  if (r == Parse::too_long) return Parse::bad;
  if (trailer_bytes_ + (r == Parse::need_more ? static_cast<std::size_t>(last - p) : 0) >
      line_limit_) {
    return Parse::bad;
  }
  return r;
}

}  // namespace tarvo::http::wire
