// The outbound client's plain HTTP reading of an answer, without the socket
// (http/client/response_body.hpp over http/wire_parse): heads parsed out of the connection's
// buffer (interim 1xx heads passed over), then the body a piece at a time as plain_next reads
// it, to the end of the body or of the stream.
//
// The same bytes are read twice, once arriving whole and once in reads of a size the input
// picks: the status, the body and whether the answer failed must not depend on how the bytes
// arrived. And they are read by Beast's parser as well (tests/unit/http/beast_oracle.hpp) in the
// same reads: the answers must be the same, but where this reading refuses a folded header line
// Beast accepts, and connection fields among trailers (ignored here). The body is never longer than the input, the final status never an interim one.
//
// Input: byte 0 is the read size (0: 1 byte; n: 5 * n); byte 1, when its low four bits are all
// set, asks for a header line near the head cap in the middle of the stream (bits 4-6: how far
// from the cap; reads are then at least 1 KiB); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/unit/http/beast_oracle.hpp"
#include "common/limits.hpp"
#include "stream_reads.hpp"

namespace {

namespace limits = tarvo::limits;
namespace oracle = tarvo::http::oracle;

void check(bool ok) {
  if (!ok) std::abort();
}

// The answer but whether its connection is reusable (bytes past it are read or not).
oracle::Answer sans_reuse(oracle::Answer a) {
  a.reusable = false;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = data[0] == 0 ? 1 : std::size_t{data[0]} * 5;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  tarvo::fuzz::add_long_line(stream, data[1], limits::client_response_head, step);
  const std::size_t n = stream.size() + 1;
  const oracle::Answer whole = oracle::receive_wire(stream, n, n);
  const oracle::Answer split = oracle::receive_wire(stream, step, step);
  check(sans_reuse(whole) == sans_reuse(split));
  check(whole.body.size() <= stream.size());
  if (whole.head) check(whole.status <= 999 && whole.status / 100 != 1);
  if (whole.head && (whole.status == 204 || whole.status == 304)) check(whole.body.empty());

  const bool folds = stream.find("\r\n ") != std::string::npos ||
                     stream.find("\r\n\t") != std::string::npos;
  // A connection field among a chunked body's trailers is ignored here (Beast takes its tokens),
  // so a connection may be closed where Beast would reuse it, never the other way round.
  auto same = [](const oracle::Answer& mine, const oracle::Answer& beast) {
    check(sans_reuse(mine) == sans_reuse(beast));
    check(!mine.reusable || beast.reusable);
  };
  if (!folds) {
    same(whole, oracle::receive_beast(stream, n, n));
    same(split, oracle::receive_beast(stream, step, step));
  }
  return 0;
}
