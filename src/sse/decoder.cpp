#include "sse/decoder.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "common/saturating.hpp"
#include "common/utf8.hpp"
#include "common/log.hpp"
#include "common/limits.hpp"

namespace tarvo::sse {
namespace {

constexpr std::string_view log_target = "tarvo_gateway::sse";

// Above this, the buffer's memory is returned once the frame it held is consumed.
constexpr std::size_t kept_capacity = 64 * 1024;

// A frame terminator: "\n\n" (length 2) or "\n\r\n" (length 3), starting at `pos`.
struct Terminator {
  std::size_t pos;
  std::size_t len;
  [[nodiscard]] std::size_t end() const { return pos + len; }
};

// Classifies the line feed at `pos` of a byte sequence of `size` bytes read through `at`.
// nullopt when it starts no terminator, or when the bytes that decide have not arrived yet.
template <class At>
std::optional<Terminator> terminator_at(At at, std::size_t pos, std::size_t size) {
  if (pos + 1 < size && at(pos + 1) == '\n') return Terminator{pos, 2};
  if (pos + 2 < size && at(pos + 1) == '\r' && at(pos + 2) == '\n') return Terminator{pos, 3};
  return std::nullopt;
}

std::optional<Terminator> find_terminator(std::string_view s) {
  auto at = [s](std::size_t i) { return s[i]; };
  const char* base = s.data();
  std::size_t from = 0;
  while (from < s.size()) {
    const void* hit = std::memchr(base + from, '\n', s.size() - from);
    if (hit == nullptr) return std::nullopt;
    auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (auto t = terminator_at(at, pos, s.size())) return t;
    from = pos + 1;
  }
  return std::nullopt;
}

// Strict UTF-8, with a fast path over runs of ASCII (most of a stream is).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i = utf8::ascii_run_end(s, i);
    if (i == s.size()) break;
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The Unicode White_Space characters, UTF-8 encoded.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool ascii_non_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
}

// The length of the white-space character that `s` (valid UTF-8, so a matching encoding is a
// whole character) begins with, or ends with when `at_front` is false; 0 when there is none.
std::size_t white_space_at(std::string_view s, bool at_front) {
  if (ascii_non_space(at_front ? s.front() : s.back())) return 0;
  for (std::string_view w : white_space) {
    if (at_front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = white_space_at(s, true);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = white_space_at(s, false);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// The event of one frame's content (valid UTF-8), if it has one.
std::optional<Event> decode_frame(std::string_view content) {
  std::string data;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = content.find('\n', start);
    std::string_view line =
        content.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Comments (":"), blank lines and every other field, "data" without a colon included.
    if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (!data.empty()) data.push_back('\n');
      data.append(value);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (data.empty()) return std::nullopt;
  if (trim_white_space(data) == "[DONE]") return Done{};
  return Data{std::move(data)};
}

}  // namespace

std::vector<Event> Decoder::push(std::string_view chunk) {
  std::vector<Event> events;
  if (chunk.empty()) return events;

  std::string_view rest = chunk;
  if (!buf_.empty()) {
    // The pending frame's terminator may start in its last bytes and end in this chunk.
    const std::size_t held = buf_.size();
    const std::size_t total = held + chunk.size();
    auto at = [&](std::size_t i) { return i < held ? buf_[i] : chunk[i - held]; };
    std::optional<Terminator> found;
    for (std::size_t p = scan_from_; p < held && !found; ++p) {
      if (buf_[p] == '\n') found = terminator_at(at, p, total);
    }
    if (!found) {
      if (auto t = find_terminator(chunk)) found = Terminator{t->pos + held, t->len};
    }
    if (!found) {
      if (total > limits::max_sse_frame) {
        discard(at(total - 2), at(total - 1));
      } else {
        buf_.append(chunk);
        scan_from_ = total - 2;
      }
      return events;
    }
    if (discarding_) {
      discarding_ = false;  // the tail of an oversized frame: none of it is copied
    } else {
      // Only the part of the chunk that belongs to the pending frame is copied.
      if (found->pos >= held) {
        buf_.append(chunk.substr(0, found->pos - held));
      } else {
        buf_.resize(found->pos);
      }
      take_frame(buf_, events);
    }
    buf_.clear();
    if (buf_.capacity() > kept_capacity) std::string().swap(buf_);
    scan_from_ = 0;
    rest.remove_prefix(found->end() - held);
  }

  // Frames wholly inside the chunk are decoded in place.
  while (!rest.empty()) {
    auto t = find_terminator(rest);
    if (!t) {
      hold(rest);
      break;
    }
    take_frame(rest.substr(0, t->pos), events);
    rest.remove_prefix(t->end());
  }
  return events;
}

void Decoder::take_frame(std::string_view content, std::vector<Event>& events) {
  if (discarding_) {
    // The tail of an oversized frame.
    discarding_ = false;
    return;
  }
  if (!valid_utf8(content)) return;
  if (auto event = decode_frame(content)) events.push_back(std::move(*event));
}

void Decoder::hold(std::string_view tail) {
  if (tail.size() > limits::max_sse_frame) {
    discard(tail[tail.size() - 2], tail.back());
    return;
  }
  buf_.assign(tail);
  scan_from_ = tail.size() >= 2 ? tail.size() - 2 : 0;
}

void Decoder::discard(char second_last, char last) {
  // The last two bytes stay: they may begin the terminator that ends the discarded frame.
  buf_.clear();
  if (buf_.capacity() > kept_capacity) std::string().swap(buf_);
  buf_.push_back(second_last);
  buf_.push_back(last);
  scan_from_ = 0;
  discarding_ = true;
  dropped_frames_ = saturating_add(dropped_frames_, 1);
  log::warn(log_target, "discarded an oversized SSE frame; metering will miss it",
            {{"cap", limits::max_sse_frame}, {"dropped_frames", dropped_frames_}});
}

}  // namespace tarvo::sse
