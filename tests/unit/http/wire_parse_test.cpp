// The server's and the plain client's own HTTP parsing held to Beast's parsers (beast_oracle.hpp):
// awkward request streams and answers, each read whole, split in two at every byte, and a byte
// at a time, must give the same requests, bodies, refusals and answers as Beast gives. Where
// this parsing is deliberately stricter (a folded header line), the case says so.

#include "http/wire_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/limits.hpp"
#include "http/message.hpp"
#include "unit/http/beast_oracle.hpp"

namespace tarvo::http {
namespace {

using oracle::Answer;
using oracle::Served;

// One wire stream and the name its failures are traced under. No expected outcome is stored:
// Beast's reading of the same bytes supplies it, so a new case needs only its stream. A case
// marked stricter is the exception, since the tests spell out the outcome for both sides.
struct Case {
  const char* name;
  std::string stream;
  bool stricter = false;  // refused here (400, or a failed answer) while Beast accepts it
};

// Zero times gives an empty string. It writes the repetitive streams: 4000 copies of the 21-byte
// X-Field line make 84,000 bytes of head, and 50 copies of an 8-byte chunk carry a body of 150
// bytes.
std::string many(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Stops after the Host line with the head still open, so that a case can add its own framing
// fields. Each case that uses it has to close the head with an empty line itself.
const std::string post = "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\n";
// Ends with the empty line, so whatever a case appends is already chunk framing. It is built from
// post at start-up, and the strings of one source file are built in the order of their
// definitions, so it must stay below post.
const std::string chunked_post = post + "Transfer-Encoding: chunked\r\n\r\n";

// Several streams carry a second request behind the first. It shows whether the reader found the
// right end of the first body, and whether it goes on or stops: the GET behind "Connection:
// Close", for example, must be treated just as Beast treats it.
std::vector<Case> request_cases() {
  // Some sizes follow the limits and some do not. The long length and the long head are computed
  // from max_request_body and max_request_head, but the chunk sizes are written in hex: 200001
  // alone, and 100000 + 100001 = 200001 together, which is 2,097,153 bytes. With a body cap at or
  // above that number these two would no longer be past it. The NUL case passes a length because a
  // string built from a plain literal ends at the first NUL.
  return {
      {"two pipelined", "GET /a?x=1 HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n" + post +
                            "Content-Length: 5\r\nContent-Type: x\r\n\r\nhelloGET /b HTTP/1.1\r\n"
                            "Host: b\r\n\r\n"},
      {"chunked, extensions and trailers, then another",
       chunked_post + "5;a=b;c=\"q\\\"s\"\r\nhello\r\n3 ; d\r\n!!!\r\n0\r\nx-sum: 1\r\n\r\n" +
           "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"chunked, hex in both cases", chunked_post + "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n"},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 chunked closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n"},
      {"connection close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\nGET / HTTP/1.1\r\n\r\n"},
      {"connection list", "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, close\r\n\r\n"},
      {"connection not a token list", "GET / HTTP/1.1\r\nHost: a\r\nConnection: a b\r\n\r\n"},
      {"equal lengths in a list", post + "Content-Length: 2, 2\r\n\r\nokGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"different lengths in a list", post + "Content-Length: 2, 3\r\n\r\nok"},
      {"an empty length", post + "Content-Length: \r\n\r\n"},
      {"a length with a sign", post + "Content-Length: +2\r\n\r\nok"},
      {"a length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n"},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
      {"length and chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\nabc"},
      {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n"},
      {"gzip, then chunked in a second field",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked, then a byte no list holds", post + "Transfer-Encoding: chunked\xff\r\n\r\n0\r\n\r\n"},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n\r\n"},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"space before a name", "GET / HTTP/1.1\r\n Host: a\r\n\r\n"},
      {"a separator in a name", "GET / HTTP/1.1\r\nHost: a\r\nX(y): 1\r\n\r\n"},
      {"no name", "GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n"},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nX-Y\r\n\r\n"},
      {"bare LF in a field", "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n"},
      {"bare LF in the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n"},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\nGET / HTTP/1.1\r\n\r\n"},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"},
      {"a control byte in a value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n"},
      {"obs-text, tabs and spaces in values",
       "GET / HTTP/1.1\r\nHost: a\r\nX-A:\t b \xe9\xff c \t\r\nX-Empty:\r\nX-Blank:   \r\n\r\n"},
      {"a NUL in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 31)},
      {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a tab for a space", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a separator in the method", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"lower-case method", "post / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n"},
      {"no version", "GET /\r\nHost: a\r\n\r\n"},
      {"a space after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n"},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a length past the cap",
       post + "Content-Length: " + std::to_string(limits::max_request_body + 1) + "\r\n\r\n"},
      {"a chunk past the cap", chunked_post + "200001\r\n"},
      {"chunks past the cap together",
       chunked_post + "100000\r\n" + std::string(0x100000, 'a') + "\r\n100001\r\n"},
      {"a chunk size that is not hex", chunked_post + "zz\r\n"},
      {"a chunk size past 64 bits", chunked_post + "11111111111111111\r\n"},
      {"no size before an extension", chunked_post + ";a\r\n"},
      {"a bad extension", chunked_post + "1;=x\r\nx\r\n0\r\n\r\n"},
      {"whitespace after an extension", chunked_post + "0;ext=1\t\r\n\r\n"},
      {"whitespace after a size", chunked_post + "1 \r\nx\r\n0\r\n\r\n"},
      {"whitespace around extensions", chunked_post + "1 ; a = b ;c\r\nx\r\n0\r\n\r\n"},
      {"an extension with a space inside", chunked_post + "1;a b\r\nx\r\n0\r\n\r\n"},
      {"chunk data without its CRLF", chunked_post + "1\r\nxy\r\n0\r\n\r\n"},
      {"a bare LF after a chunk size", chunked_post + "1\nx\r\n0\r\n\r\n"},
      {"close among the trailers",
       chunked_post + "0\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a length among the trailers", chunked_post + "0\r\nContent-Length: 1\r\n\r\n"},
      {"a malformed trailer", chunked_post + "0\r\nx y: 1\r\n\r\n"},
      {"a body on a GET", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
      {"expect continue", post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok"},
      {"a head past the cap", post + "X-Long: " + std::string(limits::max_request_head, 'a') + "\r\n\r\n"},
      {"many fields past the cap", post + many("X-Field: 1234567890\r\n", 4000) + "\r\n"},
      {"a folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", true},
      {"a folded line with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\t2\r\n\r\n", true},
  };
}

// An answer's body, unlike a request's, may run until the connection closes, so the place where a
// stream ends is part of the case. With neither a length nor chunks, "all of it" is the body; with
// a length of 10 and only "short" behind it, the answer is incomplete.
std::vector<Case> answer_cases() {
  // The status also bears on the framing. The 204 names a length of 5 with no body bytes behind
  // it, and the 100 and 103 heads have to be passed over to reach the 200 that is the real answer.
  return {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello"},
      {"interim heads, then chunks and trailers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
      {"no content with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nall of it"},
      {"gzip to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nall of it"},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"proxy-connection close",
       "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1"},
      {"a reason with a tab and obs-text", "HTTP/1.1 404 Not\tF\xf6und\r\nContent-Length: 0\r\n\r\n"},
      {"an empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
      {"a status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a status with a letter", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/2", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n"},
      {"chunk data without its CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok"},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n"},
      {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n"},
      {"many chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          many("3\r\nabc\r\n", 50) + "0\r\n\r\n"},
      {"a folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n", true},
  };
}

// Beast's and this reading agree on `got` and `want` read the same way, but for where a request
// left unfinished ends the connection (see ends_unfinished).
void expect_same(const Served& got, const Served& want, bool exact) {
  // Requests are compared under every way of feeding the stream; only the refusal can be exempt.
  EXPECT_EQ(got.requests, want.requests);
  // The refusal is left out only when exact is false and both readings ended unfinished. If just
  // one of them did, the refusals are still compared, so the exemption cannot hide a disagreement
  // about whether the request was complete.
  if (exact || !ends_unfinished(got) || !ends_unfinished(want)) {
    EXPECT_EQ(got.refusal, want.refusal);
  }
}

// Both readers get each stream fed in the same way, and the wire reader is then also held to its
// own whole reading. The two sizes passed after the stream set the feeding: size and size give it
// whole, k and size split it at k, and 1 and 1 feed it a byte at a time.
TEST(WireParse, RequestsReadAsBeastReadsThem) {
  for (const Case& c : request_cases()) {
    SCOPED_TRACE(c.name);
    const std::string& s = c.stream;
    const Served whole = oracle::serve_wire(s, s.size(), s.size());
    const Served beast = oracle::serve_beast(s, s.size(), s.size());
    // Both outcomes are fixed here, as equality with Beast is just what such a case lacks.
    // Checking that Beast gives 0 keeps the flag true: if Beast came to refuse the stream as well,
    // the case would no longer be a stricter one. The continue skips the comparisons below, which
    // would fail.
    if (c.stricter) {
      EXPECT_EQ(whole.refusal, 400u);
      EXPECT_EQ(beast.refusal, 0u);
      continue;
    }
    // With exact set, refusals must match even for a request left unfinished; the split readings
    // below pass false.
    expect_same(whole, beast, true);
    // Split in two at every byte (a body of a MiB at fewer points), and a byte at a time.
    const std::size_t stride = s.size() > 4096 ? s.size() / 64 : 1;
    // Both parts of a split are non-empty, as k runs from 1 to below the size. Each split reads
    // the stream afresh, so splitting everywhere costs the square of the length. The 4000-field
    // case has 84,047 bytes: its stride is 84,047 / 64 = 1313, giving 65 splits instead of 84,046.
    for (std::size_t k = 1; k < s.size(); k += stride) {
      SCOPED_TRACE(k);
      const Served split = oracle::serve_wire(s, k, s.size());
      expect_same(split, oracle::serve_beast(s, k, s.size()), false);
      // Agreeing with Beast under the same split does not show that the split made no difference.
      // This does: a result that hung on where a read happened to end would differ from the whole
      // reading.
      EXPECT_EQ(split.requests, whole.requests);
    }
    // Longer streams, such as the 84,047-byte head and the body of a MiB, are covered by the whole
    // reading and the chosen splits alone.
    if (s.size() <= 4096) {
      expect_same(oracle::serve_wire(s, 1, 1), oracle::serve_beast(s, 1, 1), false);
    }
  }
}

// Nothing here is exempted as expect_same does for requests. Answers are compared with plain
// equality, so the two readers must also agree on streams that end too early.
TEST(WireParse, AnswersReadAsBeastReadsThem) {
  for (const Case& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    const std::string& s = c.stream;
    const Answer whole = oracle::receive_wire(s, s.size(), s.size());
    const Answer beast = oracle::receive_beast(s, s.size(), s.size());
    // The same bargain as for requests, with failed in place of a status: the wire reader has to
    // fail and Beast has to succeed, or the flag is wrong.
    if (c.stricter) {
      EXPECT_TRUE(whole.failed);
      EXPECT_FALSE(beast.failed);
      continue;
    }
    EXPECT_EQ(whole, beast);
    // There is no stride, which is affordable only while the table stays short. The longest
    // stream, the one with 50 chunks, has 17 + 30 + 400 + 5 = 452 bytes, hence 451 splits, each
    // read by both sides.
    for (std::size_t k = 1; k < s.size(); ++k) {
      SCOPED_TRACE(k);
      // (Bytes past the answer may be read or not, so reusable may differ from `whole`.)
      EXPECT_EQ(oracle::receive_wire(s, k, s.size()), oracle::receive_beast(s, k, s.size()));
    }
    // A single split tests one boundary at a time. This puts a boundary between all neighbouring
    // bytes at once, so a reader has to carry its state through each CRLF and chunk size.
    EXPECT_EQ(oracle::receive_wire(s, 1, 1), oracle::receive_beast(s, 1, 1));
  }
}

}  // namespace
}  // namespace tarvo::http
