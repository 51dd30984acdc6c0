/*
 * Checks how FrameReader splits a capture log into frames and faults. The tests seal records with
 * seal_frame, join the frames, cut or damage the bytes, and compare the offsets, sizes and kinds
 * that come back. Logs held in memory go through walk_bytes; the resync test calls next() itself,
 * because its log is a file that grows under the reader. The text of FrameFault is checked apart,
 * on values built by hand.
 */
#include "capture/store/frame_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace tarvo::capture {
namespace {

using testing::test_key;
using testing::walk_bytes;

std::string frame_of(const Key& key, const std::string& record) {
  auto frame = seal_frame(key, record);
  if (!frame) throw std::runtime_error(frame.error().message());
  return *frame;
}

TEST(FrameReader, WalksFramesBackToBackWithOffsets) {
  const Key key = test_key(1);
  // The lengths cover an ordinary record, an empty one and one of 3 MiB. They seal to 51, 44 and
  // 3145772 bytes, so the frames start at offsets 0, 51 and 95.
  const std::vector<std::string> records = {"{\"n\":1}", "", std::string(3 * 1024 * 1024, 'z')};
  std::string log;
  std::vector<std::uint64_t> offsets;
  for (const auto& r : records) {
    offsets.push_back(log.size());
    log += frame_of(key, r);
  }
  auto walk = walk_bytes(log, key);
  EXPECT_TRUE(walk.faults.empty());
  ASSERT_EQ(walk.frames.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walk.frames[i].offset, offsets[i]);
    // 44 is what a frame adds to its record: 4 bytes of length, 24 of nonce and 16 of tag.
    EXPECT_EQ(walk.frames[i].size, records[i].size() + 44);
    EXPECT_EQ(walk.frames[i].record, records[i]);
  }
}

TEST(FrameReader, ReportsATornTailAtEveryCut) {
  const Key key = test_key(2);
  const std::string first = frame_of(key, "{\"first\":true}");
  const std::string second = frame_of(key, "{\"second\":true}");
  const std::string log = first + second;
  // The two frames take 58 and 59 bytes. A cut at 0 or 58 falls on a frame boundary and leaves no
  // fault; the other cuts leave one torn frame. With cut = 90 the first frame is whole, and the
  // fault starts at 58 with 32 of 59 bytes present.
  for (std::size_t cut = 0; cut < log.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto walk = walk_bytes(log.substr(0, cut), key);
    const bool first_whole = cut >= first.size();
    ASSERT_EQ(walk.frames.size(), first_whole ? 1U : 0U);
    if (cut == 0 || cut == first.size()) {
      EXPECT_TRUE(walk.faults.empty());
      continue;
    }
    ASSERT_EQ(walk.faults.size(), 1U);
    const auto& fault = walk.faults[0];
    const std::size_t start = first_whole ? first.size() : 0;
    const std::size_t whole = first_whole ? second.size() : first.size();
    EXPECT_EQ(fault.kind, FrameFault::Kind::torn);
    EXPECT_EQ(fault.offset, start);
    EXPECT_EQ(fault.present, cut - start);
    // Until all 28 bytes of length and nonce are there, the expected size is reported as 0,
    // meaning unknown. At cut = 70 only 12 bytes of the second frame exist, so 0 is right although
    // its length bytes are present.
    EXPECT_EQ(fault.expected, cut - start < 28 ? 0 : whole);
  }
}

TEST(FrameReader, ReportsAFrameThatDoesNotOpenAndGoesOn) {
  const Key key = test_key(3);
  const std::string a = frame_of(key, "{\"a\":1}");
  std::string b = frame_of(key, "{\"b\":2}");
  const std::string c = frame_of(key, "{\"c\":3}");
  b[b.size() - 1] = static_cast<char>(b.back() ^ 0x01);  // one bit of b's tag

  // The length field of b is intact, so the reader can step over b by its size and still find c.
  auto walk = walk_bytes(a + b + c, key);
  ASSERT_EQ(walk.frames.size(), 2U);
  EXPECT_EQ(walk.frames[0].record, "{\"a\":1}");
  EXPECT_EQ(walk.frames[1].record, "{\"c\":3}");
  EXPECT_EQ(walk.frames[1].offset, a.size() + b.size());
  ASSERT_EQ(walk.faults.size(), 1U);
  EXPECT_EQ(walk.faults[0].kind, FrameFault::Kind::sealed);
  EXPECT_EQ(walk.faults[0].offset, a.size());
  EXPECT_EQ(walk.faults[0].expected, b.size());
}

TEST(FrameReader, UnderAnotherKeyNoFrameOpens) {
  const std::string log = frame_of(test_key(4), "{}") + frame_of(test_key(4), "{}");
  auto walk = walk_bytes(log, test_key(5));
  EXPECT_TRUE(walk.frames.empty());
  ASSERT_EQ(walk.faults.size(), 2U);
  EXPECT_EQ(walk.faults[0].offset, 0U);
  // Each frame is 2 record bytes plus 44, so the second starts at 46.
  EXPECT_EQ(walk.faults[1].offset, 46U);
}

TEST(FrameReader, ALengthBeyondTheLogIsATornFrame) {
  const Key key = test_key(6);
  std::string log = frame_of(key, "{\"ok\":1}");
  std::string damaged = frame_of(key, "{\"x\":1}");
  // Byte 3 is the highest byte of the little-endian length. The field held 23, that is 7 record
  // bytes and a 16-byte tag, and now reads 0xFF000017, far more than the log holds.
  damaged[3] = static_cast<char>(0xFF);  // announces ~4 GiB
  log += damaged;
  auto walk = walk_bytes(log, key);
  ASSERT_EQ(walk.frames.size(), 1U);
  ASSERT_EQ(walk.faults.size(), 1U);
  EXPECT_EQ(walk.faults[0].kind, FrameFault::Kind::torn);
  EXPECT_EQ(walk.faults[0].offset, 52U);
  EXPECT_EQ(walk.faults[0].present, damaged.size());
  EXPECT_GT(walk.faults[0].expected, 0xFF000000U);
}

TEST(FrameFault, MessagesNameTheOffset) {
  struct Case {
    FrameFault fault;
    const char* message;
  };
  // The fields are kind, offset, present and expected. An expected size of 0 switches the text to
  // "at least 28 bytes"; a sealed fault names only its offset.
  const std::vector<Case> cases = {
      {{FrameFault::Kind::torn, 120, 17, 0},
       "torn frame at offset 120: 17 of at least 28 bytes present"},
      {{FrameFault::Kind::torn, 0, 40, 72}, "torn frame at offset 0: 40 of 72 bytes present"},
      {{FrameFault::Kind::sealed, 88, 50, 50},
       "frame at offset 88 does not open \u2014 wrong key or damaged frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.fault.message(), c.message);
  }
}

}  // namespace
}  // namespace tarvo::capture

namespace tarvo::capture {
namespace {

// The operator's reader runs beside a gateway that still appends: frames written after the
// reader began are read too, and the walk ends.
TEST(FrameReaderResync, ALogThatGrowsWhileReadIsWalkedToItsNewEnd) {
  const Key key = test_key(4);
  testing::ScratchDir dir;
  const auto path = dir / "growing.log";
  testing::write_file(path, frame_of(key, "{\"n\":1}") + frame_of(key, "{\"n\":2}"));
  std::ifstream in(path, std::ios::binary);
  FrameReader reader(in, key, FrameReader::Resync::on);
  {
    // The inner scope closes the stream, so the new bytes are in the file before the first next().
    // The 30 bytes kept of the fourth frame are its 28-byte header and 2 bytes of sealed data.
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << frame_of(key, "{\"n\":3}") << frame_of(key, "{\"n\":4}").substr(0, 30);
  }
  std::vector<std::string> records;
  std::size_t faults = 0;
  std::size_t skipped = 0;
  for (int guard = 0; guard < 100; ++guard) {
    auto item = reader.next();
    if (std::holds_alternative<FrameReader::End>(item)) break;
    if (auto* frame = std::get_if<Frame>(&item)) records.push_back(frame->record);
    if (std::holds_alternative<FrameFault>(item)) ++faults;
    if (auto* skip = std::get_if<Skip>(&item)) skipped += skip->bytes;
  }
  EXPECT_EQ(records, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  EXPECT_EQ(faults, 1U);  // the torn last frame
  EXPECT_EQ(skipped, 30U);
}

}  // namespace
}  // namespace tarvo::capture
