/*
 * Feeds byte streams to the SSE decoder and compares the events that come out, along with its
 * buffered size, its count of discarded frames and its log output. The first group of tests shows
 * that the way a stream is cut into pushes does not change the result, using tables of frames and
 * then random streams. The second group works around the frame cap: what is held, what is thrown
 * away, and how decoding picks up again at the next terminator. A decoder carries state between
 * pushes, so each scenario starts with a new one.
 */
#include "sse/decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/limits.hpp"

namespace tarvo::sse {

// Reaches the count of discards, which no test could otherwise bring near its largest value.
struct DecoderTestPeer {
  static void set_dropped_frames(Decoder& d, std::uint64_t n) { d.dropped_frames_ = n; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in this namespace and
// outside the unnamed one. The text is printed escaped, which makes stray CR and LF bytes visible
// in a failure.
void PrintTo(const Event& e, std::ostream* os) {
  if (const auto* d = std::get_if<Data>(&e)) {
    *os << "Data(" << ::testing::PrintToString(d->text) << ")";
  } else {
    *os << "Done";
  }
}

namespace {

using Events = std::vector<Event>;

// The log checks below spell this limit out as 1048576, so a change to the limit has to be carried
// into those strings.
constexpr std::size_t cap = limits::max_sse_frame;

Events push_all(Decoder& d, const std::vector<std::string>& chunks) {
  Events out;
  for (const auto& c : chunks) {
    for (auto& e : d.push(c)) out.push_back(std::move(e));
  }
  return out;
}

Events decode_whole(const std::string& bytes) {
  Decoder d;
  return d.push(bytes);
}

// Feeds `bytes` whole, in every two-part split, and one byte at a time; every way must yield
// `expected`. A stream of one frame yields nothing before its last byte arrives.
void expect_split_invariant(const std::string& bytes, const Events& expected, bool one_frame) {
  EXPECT_EQ(decode_whole(bytes), expected) << "whole";
  // The range includes both ends, so an empty first push and an empty last push are tried too.
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    Decoder d;
    Events first = d.push(std::string_view(bytes).substr(0, k));
    // At k equal to the size the first push already holds the whole frame, so events are allowed
    // there.
    if (one_frame && k < bytes.size()) {
      EXPECT_TRUE(first.empty());
    }
    for (auto& e : d.push(std::string_view(bytes).substr(k))) first.push_back(std::move(e));
    EXPECT_EQ(first, expected);
  }
  Decoder d;
  Events bytewise;
  for (char c : bytes) {
    // The view covers a loop variable that is gone after the iteration, so this also fails if the
    // decoder holds on to the caller's memory instead of copying the byte.
    for (auto& e : d.push(std::string_view(&c, 1))) bytewise.push_back(std::move(e));
  }
  EXPECT_EQ(bytewise, expected) << "one byte per push";
}

struct Case {
  const char* name;
  std::string bytes;
  Events expected;
};

// Streams of exactly one frame: the event (if any) arrives with the frame's last byte.
const std::vector<Case>& one_frame_cases() {
  // One space after the colon is removed and no more, so two spaces before x leave " x". A line
  // break joins data lines only once there is text: an empty line before x gives "x", while an
  // empty line after it gives "x\n". White space around [DONE] is ignored only when deciding
  // whether the frame is the end mark; other data keeps its spaces. One invalid UTF-8 byte drops
  // the whole frame, even when it sits in a comment line.
  static const std::vector<Case> cases = {
      {"empty object, LF LF", "data: {}\n\n", {Data{"{}"}}},
      {"two data lines, CRLF", "data: a\r\ndata: b\r\n\r\n", {Data{"a\nb"}}},
      {"CRLF line, LF CR LF end", "data: x\n\r\n", {Data{"x"}}},
      {"CR before LF LF is one trailing CR", "data: x\r\n\n", {Data{"x"}}},
      {"only one trailing CR removed", "data: x\r\r\n\n", {Data{"x\r"}}},
      {"done", "data: [DONE]\n\n", {Done{}}},
      {"done without the space", "data:[DONE]\n\n", {Done{}}},
      {"done with spaces around", "data:   [DONE]  \n\n", {Done{}}},
      {"done with tab and vertical tab", "data: \t[DONE]\v\n\n", {Done{}}},
      {"done with Unicode spaces",
       "data: \xC2\xA0\xE3\x80\x80[DONE]\xE2\x80\xA8\xC2\x85\n\n",
       {Done{}}},
      {"done with ideographic and narrow spaces",
       "data:\xE2\x80\xAF[DONE]\xE1\x9A\x80\n\n",
       {Done{}}},
      {"zero-width space is not white space",
       "data: \xE2\x80\x8B[DONE]\n\n",
       {Data{"\xE2\x80\x8B[DONE]"}}},
      {"byte order mark is not white space",
       "data: [DONE]\xEF\xBB\xBF\n\n",
       {Data{"[DONE]\xEF\xBB\xBF"}}},
      {"lower-case done is data", "data: [done]\n\n", {Data{"[done]"}}},
      {"done across two data lines", "data: [DONE]\ndata:\n\n", {Done{}}},
      {"done with other text is data", "data: [DONE] x\n\n", {Data{"[DONE] x"}}},
      {"data text is not trimmed", "data:  x \n\n", {Data{" x "}}},
      {"comment only", ": keep-alive\n\n", {}},
      {"event line only", "event: message\n\n", {}},
      {"id and retry only", "id: 7\nretry: 1000\n\n", {}},
      {"empty data line only", "data:\n\n", {}},
      {"bare data without colon", "data\n\n", {}},
      {"empty first data line", "data:\ndata: x\n\n", {Data{"x"}}},
      {"empty last data line", "data: x\ndata:\n\n", {Data{"x\n"}}},
      {"empty middle data line", "data: x\ndata:\ndata: y\n\n", {Data{"x\n\ny"}}},
      {"upper-case field name", "DATA: x\nData: y\n\n", {}},
      {"field name then space", "data x\n\n", {}},
      {"other fields around data", ": c\nevent: e\ndata: x\nid: 1\n\n", {Data{"x"}}},
      {"colon inside the value", "data: a: b\n\n", {Data{"a: b"}}},
      {"valid four-byte character", "data: \xF0\x9F\x98\x80\n\n", {Data{"\xF0\x9F\x98\x80"}}},
      {"lone CRs stay inside a line", "data: a\r\rb\n\n", {Data{"a\r\rb"}}},
      {"invalid byte", "data: \xFF\n\n", {}},
      {"overlong encoding", "data: \xC0\xAF\n\n", {}},
      {"surrogate", "data: \xED\xA0\x80\n\n", {}},
      {"above U+10FFFF", "data: \xF4\x90\x80\x80\n\n", {}},
      {"truncated sequence", "data: \xE2\x82\n\n", {}},
      {"invalid byte in a comment drops the frame", ":\xFE\ndata: x\n\n", {}},
      {"blank frame", "\n\n", {}},
  };
  return cases;
}

TEST(SseDecoder, DecodesEachFrameTheSameWayHoweverItIsSplit) {
  for (const auto& c : one_frame_cases()) {
    SCOPED_TRACE(c.name);
    expect_split_invariant(c.bytes, c.expected, /*one_frame=*/true);
  }
}

TEST(SseDecoder, DecodesStreamsOfSeveralFramesInOrder) {
  // In the LF CR CR LF case the middle line is two CRs. One is stripped, the other remains, so the
  // line is not blank, the frame goes on and both data lines join as "a\nb". In the LF LF LF case
  // the third LF becomes an empty first line of the next frame and does no harm.
  const std::vector<Case> cases = {
      {"three frames in one chunk",
       "data: 1\n\ndata: 2\r\n\r\ndata: 3\n\r\n",
       {Data{"1"}, Data{"2"}, Data{"3"}}},
      {"invalid frame does not spoil the next", "data: \xC3\x28\n\ndata: ok\n\n", {Data{"ok"}}},
      {"a typical answer",
       ": ping\n\n"
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n"
       "data: [DONE]\n\n",
       {Data{R"({"choices":[{"delta":{"role":"assistant"}}]})"},
        Data{R"({"choices":[{"delta":{"content":"Hi"}}]})"},
        Data{R"({"usage":{"prompt_tokens":3,"completion_tokens":1}})"}, Done{}}},
      {"LF LF LF ends a frame and starts the next with a blank line",
       "data: a\n\n\ndata: b\n\n",
       {Data{"a"}, Data{"b"}}},
      {"LF CR CR LF is no terminator", "data: a\n\r\r\ndata: b\n\n", {Data{"a\nb"}}},
      {"CRLF CRLF frames", "data: a\r\n\r\ndata: b\r\n\r\n", {Data{"a"}, Data{"b"}}},
      {"unfinished last frame yields nothing", "data: a\n\ndata: b\n", {Data{"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_split_invariant(c.bytes, c.expected, /*one_frame=*/false);
  }
}

TEST(SseDecoder, CarriageReturnsAloneNeverEndAFrame) {
  Decoder d;
  EXPECT_TRUE(d.push("data: a\r\r").empty());
  EXPECT_TRUE(d.push("\r\r\r").empty());
  // Nine bytes from the first push and three from the second are all still held.
  EXPECT_EQ(d.buffered(), 12U);
  // The line now ends in five CRs. One belongs to the line ending and is removed, which leaves
  // four in the text.
  EXPECT_EQ(d.push("\n\n"), Events{Data{"a\r\r\r\r"}});
  EXPECT_EQ(d.buffered(), 0U);
}

TEST(SseDecoder, TerminatorSplitInsideCrLfCrLfIsFoundOnce) {
  const std::string frame = "data: x\r\n\r\n";
  // "data: x" is seven bytes long, so the splits from 7 to 10 fall before the terminator's first
  // byte and between its bytes. The second push also carries a full frame, which would show a
  // terminator found twice or a byte lost.
  for (std::size_t k = 7; k < frame.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    Decoder d;
    EXPECT_TRUE(d.push(frame.substr(0, k)).empty());
    EXPECT_EQ(d.push(frame.substr(k) + "data: y\n\n"), (Events{Data{"x"}, Data{"y"}}));
    EXPECT_EQ(d.buffered(), 0U);
  }
}

// Random streams over the bytes that matter, cut into random chunks, decode as they do whole.
TEST(SseDecoder, RandomChunkingsAgreeWithWholePushes) {
  // The last two pieces are a valid two-byte character and a lone lead byte, so some streams hold
  // frames that must be dropped. The two-byte piece can also be cut in half by the chunking.
  const std::vector<std::string> pieces = {
      "\n", "\r", "\r\n", "\n\n", "data:", "data: ", "x", ":", "[DONE]", " ", "\xC3\xA9", "\xE9"};
  // The fixed seed repeats the same streams on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const auto len = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < len; ++i) {
      bytes += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    }
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
      // substr stops at the end of the string, so the last chunk may be shorter than n and `at`
      // may step past the size, which ends the loop.
      chunks.push_back(bytes.substr(at, n));
      at += n;
    }
    Decoder d;
    ASSERT_EQ(push_all(d, chunks), decode_whole(bytes)) << ::testing::PrintToString(bytes);
  }
}

// --- The frame cap -------------------------------------------------------------------------

struct CapturedLog {
  // GoogleTest allows one stderr capture at a time, so take() must be called before another
  // CapturedLog is made.
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

constexpr const char* warning =
    "WARN tarvo_gateway::sse: discarded an oversized SSE frame; metering will miss it";

TEST(SseDecoderCap, HoldsExactlyTheCapAndDiscardsOneByteMore) {
  const std::string head = "data: ";
  // The head takes 6 bytes, so head and body together are exactly cap bytes.
  const std::string body(cap - head.size(), 'x');
  for (bool bytewise_tail : {false, true}) {
    SCOPED_TRACE(bytewise_tail ? "cap reached by a one-byte push" : "cap reached in one push");
    Decoder d;
    CapturedLog log;
    if (bytewise_tail) {
      // Without one byte of the body this push stops at cap - 1, and the single "x" after it
      // reaches the cap.
      EXPECT_TRUE(d.push(head + body.substr(1)).empty());
      EXPECT_TRUE(d.push("x").empty());
    } else {
      EXPECT_TRUE(d.push(head + body).empty());
    }
    EXPECT_EQ(d.buffered(), cap);
    EXPECT_EQ(d.dropped_frames(), 0U);
    EXPECT_EQ(log.take(), "");

    CapturedLog log2;
    EXPECT_TRUE(d.push("y").empty());
    const std::string logged = log2.take();
    EXPECT_EQ(count_lines(logged, warning), 1U) << logged;
    EXPECT_NE(logged.find(" cap=1048576 dropped_frames=1\n"), std::string::npos) << logged;
    EXPECT_EQ(d.dropped_frames(), 1U);
    // The shortest terminators end within three bytes, such as LF CR LF, so two kept bytes are
    // enough to recognise one that has already begun.
    EXPECT_EQ(d.buffered(), 2U);

    // The rest of the oversized frame goes, up to its terminator; the next frame decodes.
    EXPECT_EQ(d.push("tail of the big frame\n\ndata: next\n\n"), Events{Data{"next"}});
    EXPECT_EQ(d.buffered(), 0U);
  }
}

TEST(SseDecoderCap, FrameOfExactlyTheCapDecodesWhenItsTerminatorArrives) {
  Decoder d;
  const std::string text(cap - 6, 'x');
  EXPECT_TRUE(d.push("data: " + text).empty());
  // With the terminator the decoder has cap + 2 bytes in hand, yet nothing is discarded, because
  // the frame is complete when this push ends.
  EXPECT_EQ(d.push("\n\n"), Events{Data{text}});
  EXPECT_EQ(d.dropped_frames(), 0U);
}

TEST(SseDecoderCap, FramesBeforeTheOversizedOneInTheSameChunkStillYield) {
  Decoder d;
  CapturedLog log;
  // Both short frames are taken out first, and only the remaining cap + 1 bytes are measured
  // against the cap.
  EXPECT_EQ(d.push("data: a\n\ndata: b\n\n" + std::string(cap + 1, 'x')),
            (Events{Data{"a"}, Data{"b"}}));
  EXPECT_EQ(count_lines(log.take(), warning), 1U);
  EXPECT_EQ(d.dropped_frames(), 1U);
  EXPECT_EQ(d.buffered(), 2U);
}

TEST(SseDecoderCap, KeptBytesMayStartTheTerminatorOfTheDiscardedFrame) {
  // The two bytes kept after a discard are "\n\r": the "\n" that follows completes the
  // terminator, so the discarded frame ends there and the next frame is whole.
  for (bool split_first : {false, true}) {
    SCOPED_TRACE(split_first ? "oversized frame over two pushes" : "in one push");
    Decoder d;
    // Taken before the loop comes round again, since the next round starts a capture of its own.
    CapturedLog log;
    const std::string big = "data: " + std::string(cap, 'x') + "\n\r";
    if (split_first) {
      EXPECT_TRUE(d.push(big.substr(0, 100)).empty());
      EXPECT_TRUE(d.push(big.substr(100)).empty());
    } else {
      EXPECT_TRUE(d.push(big).empty());
    }
    (void)log.take();
    EXPECT_EQ(d.dropped_frames(), 1U);
    EXPECT_EQ(d.buffered(), 2U);
    EXPECT_EQ(d.push("\ndata: after\n\n"), Events{Data{"after"}});
  }
}

TEST(SseDecoderCap, DiscardingContinuesAcrossPushesAndCountsAgain) {
  Decoder d;
  CapturedLog log;
  EXPECT_TRUE(d.push(std::string(cap + 1, 'x')).empty());
  EXPECT_EQ(d.dropped_frames(), 1U);
  // Still inside the discarded frame: a frame-looking line is not decoded.
  EXPECT_TRUE(d.push("data: hidden\n").empty());
  // The bytes kept so far plus cap new ones go over the limit again. The same endless frame is
  // therefore counted and logged a second time.
  EXPECT_TRUE(d.push(std::string(cap, 'x')).empty());
  EXPECT_EQ(d.dropped_frames(), 2U);
  EXPECT_EQ(d.buffered(), 2U);
  const std::string logged = log.take();
  EXPECT_EQ(count_lines(logged, warning), 2U) << logged;
  EXPECT_NE(logged.find(" cap=1048576 dropped_frames=2\n"), std::string::npos) << logged;

  EXPECT_TRUE(d.push("data: still the big one\r\n").empty());
  // The LF that ended the previous push and this CR LF form the terminator together, so the
  // discard ends here and "fine" decodes.
  EXPECT_EQ(d.push("\r\ndata: fine\n\n"), Events{Data{"fine"}});
  EXPECT_EQ(d.dropped_frames(), 2U);
}

TEST(SseDecoderCap, OneLargeChunkWithoutTerminatorIsOneDiscard) {
  Decoder d;
  CapturedLog log;
  // More than three caps' worth of bytes still count once, so the count follows the pushes that go
  // over and not the amount of data.
  EXPECT_TRUE(d.push(std::string(3 * cap + 5, 'x')).empty());
  EXPECT_EQ(count_lines(log.take(), warning), 1U);
  EXPECT_EQ(d.dropped_frames(), 1U);
  EXPECT_EQ(d.buffered(), 2U);
}

TEST(SseDecoderCap, FrameCompletedWithinOnePushIsNotCapped) {
  // The cap bounds what stays buffered between pushes; a frame that ends in the chunk that
  // brings it decodes, as long as it is.
  Decoder d;
  const std::string text(2 * cap, 'x');
  EXPECT_TRUE(d.push("data: ").empty());
  EXPECT_EQ(d.push(text + "\n\n"), Events{Data{text}});
  EXPECT_EQ(d.dropped_frames(), 0U);
}

TEST(SseDecoderCap, DroppedFramesSaturates) {
  Decoder d;
  // One more increment from here would wrap the counter to 0; the test expects it to stay at the
  // largest value, in the log as well.
  DecoderTestPeer::set_dropped_frames(d, std::numeric_limits<std::uint64_t>::max());
  CapturedLog log;
  EXPECT_TRUE(d.push(std::string(cap + 1, 'x')).empty());
  EXPECT_EQ(d.dropped_frames(), std::numeric_limits<std::uint64_t>::max());
  const std::string logged = log.take();
  EXPECT_NE(logged.find(" dropped_frames=18446744073709551615\n"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tarvo::sse
