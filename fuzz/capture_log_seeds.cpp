// Writes seeds for capture_log_fuzz into the directory given: logs sealed by the real writer under
// the fuzz key (whole, damaged in one frame, cut inside the last), and inputs that ask the target
// to build and damage a log itself.
//
//   build-fuzz/fuzz/capture_log_seeds fuzz/corpus/capture_log_fuzz
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "capture/store/frame.hpp"

namespace {

using namespace tarvo::capture;

void write_seed(const std::string& dir, const std::string& name, char flags, std::string_view log) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(flags);
  out.write(log.data(), static_cast<std::streamsize>(log.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  Key key;
  key.fill(0x42);  // the fuzz target's key
  std::string log;
  const std::string_view records[] = {R"({"id":"a","request":{"model":"m"}})", "",
                                      R"({"id":"b","answer":"two words"})"};
  unsigned char n = 0;
  for (const auto record : records) {
    Nonce nonce{};
    nonce[0] = ++n;
    log += *seal_frame(key, nonce, record);
  }
  const std::size_t second = records[0].size() + frame_overhead;  // where the second frame starts
  for (const char resync : {'\0', '\1'}) {
    const std::string tag = resync != 0 ? "_resync" : "";
    write_seed(dir, "whole" + tag, resync, log);
    std::string damaged = log;
    damaged[second + 30] ^= 0x01;  // inside the second frame's sealed bytes
    write_seed(dir, "damaged" + tag, resync, damaged);
    std::string length = log;
    length[second] ^= 0x40;  // the second frame's length
    write_seed(dir, "bad_length" + tag, resync, length);
    write_seed(dir, "cut" + tag, resync, std::string_view(log).substr(0, log.size() - 7));
  }
  // Built by the target: three records (split at 0xFF), then damage offset, XOR, cut.
  using namespace std::string_literals;
  write_seed(dir, "build_whole", '\3', "one\xfftwo\xffthree\0\0\0\0"s);
  write_seed(dir, "build_damaged", '\3', "{\"a\":1}\xff{\"b\":2}\xff{\"c\":3}\x80\0\x10\0"s);
  write_seed(dir, "build_cut", '\2', "alpha\xff\xff gamma\0\0\0\x20"s);
  return 0;
}
