// SSE decoding of arbitrary bytes: pushing never crashes, every Data event is non-empty UTF-8
// that is not the end marker, and no more than the cap stays buffered. While nothing is
// discarded, the events and buffered bytes do not depend on where the stream is cut into pushes.
// The cap bounds what is held between pushes, so a frame past it that one push completes still
// decodes while the same frame cut in two is discarded: cutting can only add discards.
//
// Input: byte 0 asks, when its low four bits are all set, for a run of bytes near the frame cap
// in the middle of the stream, so the discard path is reached (bits 4-6: how far the run is
// from the cap); bytes 1-2 choose the cut point; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "common/log.hpp"
#include "common/limits.hpp"
#include "sse/decoder.hpp"

namespace {

using tarvo::sse::Decoder;
using tarvo::sse::Event;

void append(std::vector<Event>& to, std::vector<Event> more) {
  for (auto& e : more) to.push_back(std::move(e));
}

void check_event(const Event& e) {
  const auto* d = std::get_if<tarvo::sse::Data>(&e);
  if (d == nullptr) return;
  if (d->text.empty() || !tarvo::utf8::valid(d->text) || d->text == "[DONE]") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Discards warn on standard error; keep the fuzzer's output readable.
  tarvo::log::Options quiet;
  quiet.filter = *tarvo::log::Filter::parse("off");
  quiet.color = false;
  tarvo::log::init(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const auto cut_choice = static_cast<std::size_t>(data[1] << 8 | data[2]);
  std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
  if ((flags & 0x0F) == 0x0F) {
    // A run that brings an unfinished frame to within a few bytes of the cap, either side.
    const std::size_t run = tarvo::limits::max_sse_frame - 4 + ((flags >> 4) & 7);
    stream.insert(stream.size() / 2, std::string(run, 'x'));
  }
  const std::size_t cut = stream.size() * cut_choice / 0xFFFF;
  const std::string_view all(stream);

  Decoder whole;
  const std::vector<Event> expected = whole.push(all);
  for (const auto& e : expected) check_event(e);

  Decoder split;
  std::vector<Event> got = split.push(all.substr(0, cut));
  append(got, split.push(all.substr(cut)));
  for (const auto& e : got) check_event(e);

  for (const Decoder* d : {&whole, &split}) {
    if (d->buffered() > tarvo::limits::max_sse_frame) std::abort();
  }
  if (split.dropped_frames() < whole.dropped_frames()) std::abort();
  if (split.dropped_frames() == 0) {
    if (got != expected) std::abort();
    if (split.buffered() != whole.buffered()) std::abort();
  }
  return 0;
}
