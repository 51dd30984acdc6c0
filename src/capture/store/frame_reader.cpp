/*
 * Walks a stream of sealed frames, yielding one item per call to next(). Each call reads a header,
 * then the body that its length announces, and tries the seal; offset_ moves along with the bytes
 * read. Faults pass through fault(), which decides what the following call does: carry on, end,
 * or, in a resyncing reader, search for the next frame that opens. That search moves the stream
 * about freely, so it finishes by setting both the stream and offset_ to the place where the walk
 * resumes.
 */
#include "capture/store/frame_reader.hpp"

#include <algorithm>

#include "common/limits.hpp"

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
  // With the header itself cut, the frame's full size is unknown; only the 28 header bytes are
  // certain.
  text +=
      expected == 0 ? "at least " + std::to_string(frame_header_size) : std::to_string(expected);
  return text + " bytes present";
}

std::string Skip::message() const {
  return "skipped " + std::to_string(bytes) + " bytes from offset " + std::to_string(offset);
}

FrameReader::FrameReader(std::istream& in, const Key& key, Resync resync)
    : in_(&in), key_(key), resyncing_(resync == Resync::on) {
  // Only resyncing needs the size, so a plain reader never seeks and also works on a stream that
  // cannot.
  if (resyncing_) refresh_size();
}

void FrameReader::refresh_size() {
  // A log that the gateway still appends to grows while it is read.
  in_->clear();
  // Seeking to the end moves the read position, hence the seek back to offset_ below.
  in_->seekg(0, std::ios::end);
  const auto end = in_->tellg();
  // A failed tellg gives -1 and counts as 0; the maximum with offset_ then keeps `size_ - offset_`
  // from wrapping.
  size_ = std::max<std::uint64_t>(end < 0 ? 0 : static_cast<std::uint64_t>(end), offset_);
  in_->seekg(static_cast<std::streamoff>(offset_));  // where the walk stands
}

FrameFault FrameReader::fault(FrameFault fault) {
  // When resyncing, even a torn frame does not end the walk, since the length that made it look
  // torn may itself be damaged. Otherwise a frame with a bad seal leaves the walk running, because
  // its bytes were consumed whole.
  if (resyncing_) {
    damaged_ = fault.offset;
    ended_ = false;
  } else if (fault.kind == FrameFault::Kind::torn) {
    ended_ = true;
  }
  return fault;
}

// Leaves the stream wherever its read stopped; resync() seeks again before relying on the
// position.
bool FrameReader::opens_at(std::uint64_t offset, std::uint64_t size) {
  in_->clear();
  in_->seekg(static_cast<std::streamoff>(offset));
  std::string frame;
  if (read_into(frame, size) < size) return false;
  Nonce nonce;
  std::copy_n(reinterpret_cast<const unsigned char*>(frame.data()) + frame_length_size,
              frame_nonce_size, nonce.begin());
  return open_sealed(key_, nonce, std::string_view(frame).substr(frame_header_size)).has_value();
}

Skip FrameReader::resync(std::uint64_t from) {
  refresh_size();
  // Candidates are read from a window; only a length that fits in the log is tried, so memory
  // stays with the window and one frame.
  std::string window;
  std::uint64_t window_start = 0;
  // Starting one byte past the fault keeps the same frame from being tried again. With a fault at
  // 100 and the next good frame at 172, the result is Skip{100, 72} and the walk resumes at 172.
  std::uint64_t at = from + 1;
  for (; at + frame_overhead <= size_; ++at) {
    // Reloads once the four length bytes no longer lie wholly inside the window; the new window
    // begins at the candidate itself, so a length field is never split.
    if (window.empty() || at + frame_length_size > window_start + window.size()) {
      window.clear();
      window_start = at;
      in_->clear();
      in_->seekg(static_cast<std::streamoff>(at));
      read_into(window, std::min<std::uint64_t>(limits::capture_scan_window, size_ - at));
      if (window.size() < frame_length_size) break;
    }
    const std::uint32_t length = read_frame_length(
        reinterpret_cast<const unsigned char*>(window.data()) + (at - window_start));
    const std::uint64_t size = frame_header_size + std::uint64_t{length};
    // The cheap tests come first, as opens_at reads and decrypts a whole candidate. A length below
    // 16 could not even hold the tag.
    if (length >= frame_tag_size && size <= size_ - at && opens_at(at, size)) break;
  }
  // No later frame opened, so the Skip covers the rest of the log, including a tail too short to
  // be a frame.
  if (at + frame_overhead > size_) at = std::max(size_, from);
  in_->clear();
  in_->seekg(static_cast<std::streamoff>(at));
  offset_ = at;
  return Skip{from, at - from};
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
    // A short chunk means the stream has run out; its failure state stays set until clear() is
    // called.
    if (n < chunk) break;
  }
  return got;
}

FrameReader::Item FrameReader::next() {
  // The Skip owed for the last fault comes before any further reading.
  if (damaged_) {
    const std::uint64_t from = *damaged_;
    damaged_.reset();
    return resync(from);
  }
  if (ended_) return End{};
  const std::uint64_t start = offset_;
  std::string header;
  const std::uint64_t got = read_into(header, frame_header_size);
  offset_ += got;
  // Running out exactly between two frames is a normal end, not a torn frame.
  if (got == 0) {
    ended_ = true;
    return End{};
  }
  if (got < frame_header_size) {
    return fault(FrameFault{FrameFault::Kind::torn, start, got, 0});
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t sealed_size = read_frame_length(bytes);
  // Added in 64 bits: a damaged length of 4294967295 would wrap to 27 in 32.
  const std::uint64_t expected = frame_header_size + std::uint64_t{sealed_size};
  // The log may have grown since its size was taken, so the size is read anew before the frame is
  // called torn.
  if (resyncing_ && start <= size_ && expected > size_ - start) refresh_size();
  if (resyncing_ && start <= size_ && expected > size_ - start) {
    return fault(FrameFault{FrameFault::Kind::torn, start, size_ - start, expected});
  }
  std::string sealed;
  const std::uint64_t body = read_into(sealed, sealed_size);
  offset_ += body;
  if (body < sealed_size) {
    return fault(FrameFault{FrameFault::Kind::torn, start, frame_header_size + body, expected});
  }
  Nonce nonce;
  std::copy_n(bytes + frame_length_size, frame_nonce_size, nonce.begin());
  auto record = open_sealed(key_, nonce, sealed);
  // offset_ is already past this frame, so a plain reader goes on with the next one.
  if (!record) return fault(FrameFault{FrameFault::Kind::sealed, start, expected, expected});
  return Frame{start, expected, std::move(*record)};
}

}  // namespace tarvo::capture
