// The capture log's readers over arbitrary bytes: the frame reader (plain, and resyncing past
// damage) and the walk that checks a log's tail when the store opens it.
//
// A fuzzer cannot forge a seal, so besides raw logs the input can ask for a log built here: its
// records sealed under the fuzz key with the real writer, then damaged. Every record the readers
// open must then be one of those written, in order; an undamaged log reads back whole; a log
// damaged in one byte or cut short loses no record that is still intact to the resyncing reader.
// Over any bytes: frames lie inside the log one after another, the reader never reports more
// frames than the bytes hold, its items cover the log without overlap, and its walk ends.
//
// Input: byte 0, bit 0: resync; bit 1: build a log (else the rest is the log as is). A built log
// takes its records from the rest of the input, split at each 0xFF byte (at most 64), minus
// four bytes at the end: where a byte is damaged (u16, as a share of the log), its XOR (0: no
// damage), and how much is cut off the end (u8, as a share of the log; 0: nothing).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/store/frame.hpp"
#include "capture/store/frame_reader.hpp"
#include "capture/store/tail_repair.hpp"
#include "capture/store/unique_fd.hpp"

namespace {

using namespace tarvo::capture;

void check(bool ok) {
  if (!ok) std::abort();
}

Key fuzz_key() {
  Key key;
  key.fill(0x42);
  return key;
}

struct BuiltLog {
  std::string bytes;
  std::vector<std::string> records;
  std::vector<std::uint64_t> ends;  // where each record's frame ends
  std::uint64_t damaged_at = 0;     // a damaged byte's offset, when `damaged`
  bool damaged = false;
};

BuiltLog build(std::string_view input, const Key& key) {
  BuiltLog log;
  if (input.size() < 4) return log;
  const auto* tail = reinterpret_cast<const unsigned char*>(input.data() + input.size() - 4);
  input.remove_suffix(4);
  for (std::size_t at = 0; log.records.size() < 64;) {
    const std::size_t cut = std::min(input.find('\xff', at), input.size());
    log.records.emplace_back(input.substr(at, cut - at));
    if (cut == input.size()) break;
    at = cut + 1;
  }
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    Nonce nonce{};
    nonce[0] = static_cast<unsigned char>(i);  // one nonce per record: each frame is its own
    log.bytes += *seal_frame(key, nonce, log.records[i]);
    log.ends.push_back(log.bytes.size());
  }
  const std::uint64_t size = log.bytes.size();
  if (tail[2] != 0) {
    log.damaged_at = (std::uint64_t{tail[0]} << 8 | tail[1]) * size / 0x10000;
    log.bytes[log.damaged_at] = static_cast<char>(log.bytes[log.damaged_at] ^ tail[2]);
    log.damaged = true;
  }
  log.bytes.resize(size - std::uint64_t{tail[3]} * size / 0x100);
  return log;
}

// Reads `log` to its end; the records opened, in order.
std::vector<std::string> read_all(const std::string& log, const Key& key, bool resync) {
  std::istringstream in(log);
  FrameReader reader(in, key, resync ? FrameReader::Resync::on : FrameReader::Resync::off);
  std::vector<std::string> records;
  std::uint64_t at = 0;  // where the next item must begin
  std::size_t items = 0;
  for (;;) {
    // Every frame and skip moves on by a byte at least, and a fault is followed by a skip or
    // moves on (or ends the walk): the walk ends.
    check(++items <= 2 * log.size() + 2);
    const FrameReader::Item item = reader.next();
    if (std::holds_alternative<FrameReader::End>(item)) break;
    if (const auto* frame = std::get_if<Frame>(&item)) {
      check(frame->offset == at && frame->size == frame->record.size() + frame_overhead);
      check(frame->size <= log.size() - frame->offset);
      at += frame->size;
      records.push_back(frame->record);
    } else if (const auto* fault = std::get_if<FrameFault>(&item)) {
      check(fault->offset == at && fault->present <= log.size() - fault->offset);
      check(fault->expected == 0 || fault->present <= fault->expected);
      check(!fault->message().empty());
      // The plain reader goes on after a sealed frame, past its whole length.
      if (!resync && fault->kind == FrameFault::Kind::sealed) at += fault->present;
    } else {
      const auto& skip = std::get<Skip>(item);
      check(resync && skip.offset == at && skip.bytes <= log.size() - skip.offset);
      at += skip.bytes;
    }
    check(at <= log.size());
  }
  check(records.size() <= log.size() / frame_overhead);
  return records;
}

LogWalk walk(const std::string& log, const Key& key) {
  const UniqueFd fd(::memfd_create("capture-log-fuzz", MFD_CLOEXEC));
  check(fd.valid());
  check(::write(fd.get(), log.data(), log.size()) == static_cast<ssize_t>(log.size()));
  auto walked = walk_log(fd.get(), "capture-log-fuzz", key);
  check(walked.ok());
  const LogWalk w = *walked;
  check(w.size == log.size() && w.keep <= w.size);
  check(w.frames <= w.size / frame_overhead);
  return w;
}

// Whether `part` is `all` with some elements left out.
bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& all) {
  std::size_t i = 0;
  for (const auto& r : all) {
    if (i < part.size() && part[i] == r) ++i;
  }
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const Key key = fuzz_key();
  const bool resync = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 2) == 0) {
    const std::string log(rest);
    (void)read_all(log, key, resync);
    (void)walk(log, key);
    return 0;
  }

  const BuiltLog log = build(rest, key);
  const std::vector<std::string> got = read_all(log.bytes, key, resync);
  check(subsequence(got, log.records));
  // The records whose frames are still whole and untouched.
  std::vector<std::string> intact;
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    const bool hit = log.damaged && log.damaged_at >= start && log.damaged_at < log.ends[i];
    if (log.ends[i] <= log.bytes.size() && !hit) intact.push_back(log.records[i]);
    start = log.ends[i];
  }
  // Only the resyncing reader gets past damage; either reads a log that was only cut short.
  if (resync || !log.damaged) check(got == intact);

  const LogWalk w = walk(log.bytes, key);
  if (!log.damaged) {
    // Only a cut tail: the walk keeps the whole frames before it.
    std::uint64_t whole = 0;
    std::uint64_t frames = 0;
    for (const std::uint64_t end : log.ends) {
      if (end > log.bytes.size()) break;
      whole = end;
      ++frames;
    }
    check(w.keep == whole && w.frames == frames && w.first_opens);
  }
  return 0;
}
