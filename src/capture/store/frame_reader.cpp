#include "capture/store/frame_reader.hpp"

#include <algorithm>

namespace tarvo::capture {
namespace {

// A frame body is read in steps of this size, so memory follows the bytes really present.
constexpr std::uint64_t read_step = std::uint64_t{1} << 20;

}  // namespace

std::string FrameFault::message() const {
  const std::string at = "offset " + std::to_string(offset);
  if (kind == Kind::sealed) {
    return "frame at " + at + " does not open \u2014 wrong key or damaged frame";
  }
  std::string text = "torn frame at " + at + ": " + std::to_string(present) + " of ";
  text +=
      expected == 0 ? "at least " + std::to_string(frame_header_size) : std::to_string(expected);
  return text + " bytes present";
}

std::uint64_t FrameReader::read_into(std::string& out, std::uint64_t size) {
  std::uint64_t got = 0;
  while (got < size && *in_) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, read_step));
    const std::size_t old = out.size();
    out.resize(old + chunk);
    in_->read(out.data() + old, static_cast<std::streamsize>(chunk));
    const auto n = static_cast<std::size_t>(in_->gcount());
    out.resize(old + n);
    got += n;
    if (n < chunk) break;
  }
  return got;
}

FrameReader::Item FrameReader::next() {
  if (ended_) return End{};
  const std::uint64_t start = offset_;
  std::string header;
  const std::uint64_t got = read_into(header, frame_header_size);
  offset_ += got;
  if (got == 0) {
    ended_ = true;
    return End{};
  }
  if (got < frame_header_size) {
    ended_ = true;
    return FrameFault{FrameFault::Kind::torn, start, got, 0};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t sealed_size = read_frame_length(bytes);
  const std::uint64_t expected = frame_header_size + std::uint64_t{sealed_size};
  std::string sealed;
  const std::uint64_t body = read_into(sealed, sealed_size);
  offset_ += body;
  if (body < sealed_size) {
    ended_ = true;
    return FrameFault{FrameFault::Kind::torn, start, frame_header_size + body, expected};
  }
  Nonce nonce;
  std::copy_n(bytes + frame_length_size, frame_nonce_size, nonce.begin());
  auto record = open_sealed(key_, nonce, sealed);
  if (!record) return FrameFault{FrameFault::Kind::sealed, start, expected, expected};
  return Frame{start, expected, std::move(*record)};
}

}  // namespace tarvo::capture
