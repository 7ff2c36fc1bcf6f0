// RequestReader from bytes, without sockets: what a request's head and body
// become, the body and head limits and the answer each failure gets, each
// case fed whole and one byte at a time; a pipelined second request left in
// the buffer; the 100-continue decision; and the target's path and query.
#include "kit/httpserver/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrel::httpserver {
namespace {

// Requests are written as literal bytes, copied into a flat_buffer as a socket read would leave
// them, and run through RequestReader under a body limit small enough to reach with short
// literals. The main table goes through one helper that repeats the feeding at different piece
// sizes, because a parser may behave differently when a token is split between reads. The other
// tests cover error codes alone, two requests sharing a buffer and a reader, the continue
// decision, and the splitting of targets.
constexpr std::uint64_t kMaxBody = 16;

// What one run of the reader left behind. With `failure.status` 0 and `done` false the bytes
// simply ran out before the request was whole.
struct Parsed {
  bool done = false;
  ReadFailure failure;
  RequestData data;
  bool keepAlive = false;
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once) until the
// request is done or fails; a failure without an answer reads as -1.
Parsed parse(std::string_view bytes, std::size_t piece) {
  RequestReader reader(kMaxBody);
  boost::beast::flat_buffer buffer;
  Parsed out;
  reader.Begin();
  for (std::size_t at = 0; at < bytes.size() && !out.done;) {
    // The last piece may be shorter: 10 bytes in pieces of 4 go as 4, 4 and 2.
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), bytes.data() + at, n);
    buffer.commit(n);
    at += n;
    if (auto ec = reader.Parse(buffer)) {
      out.failure = AnswerReadError(ec);
      // AnswerReadError uses 0 for "no answer", which here would look like no failure at all, so
      // it is turned into -1.
      out.failure.status = out.failure.status == 0 ? -1 : out.failure.status;
      return out;
    }
    out.done = reader.Done();
  }
  // Copied, since the reader that owns the data ends with this function.
  out.data = reader.Data();
  // Asked only of a finished request: the parser cannot tell whether the connection stays before
  // it has the head.
  if (out.done) out.keepAlive = reader.KeepAlive();
  return out;
}

TEST(RequestReader, BytesBecomeARequestOrAnAnswer) {
  // For a case that fails, only `bytes` and `failure` count; the columns after them are fillers
  // that are not compared.
  struct Case {
    const char* what;
    std::string bytes;
    bool done;
    int failure;  // the answer's status; -1: none, the connection closes
    const char* method;
    const char* target;
    int version;
    const char* body;
    bool keepAlive;
  };
  // With the limit at 16, a body of exactly 16 bytes passes. The three ways past it all come to
  // 17: a declared length of 17, a chunk line of hex 11, and chunks of 9 and 8 together. In those
  // cases the bytes that would cross the limit are never sent, so the refusal has to come from the
  // announced size.
  const Case cases[] = {
      {"GET, 1.1", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", true, 0, "GET", "/a?b=c", 11, "", true},
      {"declared body", "POST /push HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, 0, "POST", "/push", 11, "hello",
       true},
      {"chunked body", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true,
       0, "POST", "/p", 11, "abcde", true},
      {"body at the limit", "POST /p HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", true, 0, "POST", "/p", 11,
       "0123456789abcdef", true},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", true, 0, "GET", "/", 10, "", false},
      {"1.0 asks to stay", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 0, "GET", "/", 10, "", true},
      {"1.1 asks to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true, 0, "GET", "/", 11, "", false},
      {"head not yet whole", "GET / HTTP/1.1\r\nHost:", false, 0, "", "", 11, "", false},
      {"body not yet whole", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", false, 0, "POST", "/p", 11, "hel",
       false},
      {"declared body past the limit", "POST /p HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false, 413, "", "", 0, "",
       false},
      {"chunk past the limit", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n", false, 413, "", "", 0,
       "", false},
      {"chunks past the limit together",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n8\r\n", false, 413, "", "", 0, "",
       false},
      {"head past the limit", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", false, 431, "",
       "", 0, "", false},
      {"not HTTP", "hello\r\n\r\n", false, 400, "", "", 0, "", false},
      {"bad version", "GET / HTTP/2.5\r\n\r\n", false, 400, "", "", 0, "", false},
      {"bad length", "POST /p HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, 400, "", "", 0, "", false},
      {"bad chunk line", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400, "", "", 0, "",
       false},
  };
  for (const Case& c : cases) {
    // A head past the limit goes in larger pieces: byte by byte would take
    // a million parser calls.
    const std::size_t small = c.bytes.size() > 4096 ? 4096 : 1;
    // Piece 0 feeds everything at once; both runs must give the same result.
    for (std::size_t piece : {std::size_t{0}, small}) {
      SCOPED_TRACE(std::string(c.what) + (piece == 0 ? ", whole" : ", in pieces"));
      const Parsed got = parse(c.bytes, piece);
      EXPECT_EQ(got.failure.status, c.failure);
      if (c.failure != 0) continue;
      EXPECT_EQ(got.done, c.done);
      // An unfinished case with an empty method marks a head cut short. When the head is whole but
      // the body is not, the method, target and the part of the body so far are still compared.
      if (!c.done && *c.method == '\0') continue;  // how far a partial head got is Beast's
      EXPECT_EQ(got.data.method, c.method);
      EXPECT_EQ(got.data.target, c.target);
      EXPECT_EQ(got.data.body, c.body);
      if (!c.done) continue;
      EXPECT_EQ(got.data.version, c.version);
      EXPECT_EQ(got.keepAlive, c.keepAlive);
    }
  }
}

TEST(RequestReader, FailuresAnswerWithTheirText) {
  struct Case {
    boost::system::error_code ec;
    int status;
    std::string_view text;
  };
  namespace http = boost::beast::http;
  // The buffer overflow has no branch of its own and gets 400 through its category. The connection
  // reset comes from another category, so it gets no answer, like the two early ends of stream.
  const Case cases[] = {
      {http::error::body_limit, 413, "413 Request Entity Too Large"},
      {http::error::header_limit, 431, "431 Request Header Fields Too Large"},
      {http::error::buffer_overflow, 400, "400 Bad Request"},
      {http::error::bad_target, 400, "400 Bad Request"},
      {http::error::end_of_stream, 0, ""},
      {http::error::partial_message, 0, ""},
      {make_error_code(boost::system::errc::connection_reset), 0, ""},
  };
  for (const Case& c : cases) {
    const ReadFailure got = AnswerReadError(c.ec);
    EXPECT_EQ(got.status, c.status) << c.ec.message();
    EXPECT_EQ(got.text, c.text) << c.ec.message();
  }
}

// Both requests are in the buffer before the first Parse, so this shows where the reader stops as
// well as what it keeps from one request to the next.
TEST(RequestReader, HeadersAnyCaseAndAPipelinedRequestLeftInTheBuffer) {
  RequestReader reader(kMaxBody);
  boost::beast::flat_buffer buffer;
  const std::string_view two =
      "POST /a HTTP/1.1\r\nContent-Type: text/plain\r\nX-Twice: 1\r\nX-Twice: 2\r\nContent-Length: 2\r\n\r\nhi"
      "GET /b HTTP/1.1\r\n\r\n";
  auto space = buffer.prepare(two.size());
  std::memcpy(space.data(), two.data(), two.size());
  buffer.commit(two.size());

  reader.Begin();
  ASSERT_FALSE(reader.Parse(buffer));
  ASSERT_TRUE(reader.Done());
  EXPECT_EQ(reader.Data().Header("content-type"), "text/plain");
  // Of two fields with the same name the first one is returned.
  EXPECT_EQ(reader.Data().Header("X-TWICE"), "1");
  EXPECT_EQ(reader.Data().Header("Absent"), "");
  EXPECT_EQ(reader.Data().body, "hi");
  // The first Parse consumed exactly its own request; the 19 bytes of the second are untouched.
  EXPECT_EQ(buffer.size(), std::string_view("GET /b HTTP/1.1\r\n\r\n").size());
  reader.End();

  reader.Begin();  // the next request replaces every field of the last
  ASSERT_FALSE(reader.Parse(buffer));
  ASSERT_TRUE(reader.Done());
  EXPECT_EQ(reader.Data().method, "GET");
  EXPECT_EQ(reader.Data().target, "/b");
  // The second request has no fields, so the first one's entries are still in the vector; the
  // lookup must stop at the live count and not find them.
  EXPECT_EQ(reader.Data().Header("Content-Type"), "");
  EXPECT_EQ(reader.Data().body, "");
  EXPECT_EQ(buffer.size(), 0u);
}

// Each case needs a reader of its own, because the decision is remembered until the next Begin.
TEST(RequestReader, ContinueIsDueOnceAfterTheHeadOfAnHTTP11RequestAskingForIt) {
  struct Case {
    const char* head;
    bool due;
  };
  // Field name and value match in any case. The last head lacks its closing empty line, so the
  // request for a continue has been seen but is not yet due.
  const Case cases[] = {
      {"POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true},
      {"POST /p HTTP/1.1\r\nexpect: 100-CONTINUE\r\nContent-Length: 3\r\n\r\n", true},
      {"POST /p HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false},
      {"POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n", false},  // head not whole
  };
  for (const Case& c : cases) {
    RequestReader reader(kMaxBody);
    boost::beast::flat_buffer buffer;
    const std::string_view head = c.head;
    auto space = buffer.prepare(head.size());
    std::memcpy(space.data(), head.data(), head.size());
    buffer.commit(head.size());
    reader.Begin();
    // None of these requests is whole, and waiting for more bytes is not an error.
    ASSERT_FALSE(reader.Parse(buffer)) << c.head;
    EXPECT_EQ(reader.TakeContinue(), c.due) << c.head;
    // The second call is false in every case: either the first one took it or it was not due.
    EXPECT_FALSE(reader.TakeContinue()) << c.head;
  }
}

TEST(RequestReader, TargetSplitsIntoPathAndQuery) {
  struct Case {
    std::string_view target, path, query;
  };
  const Case cases[] = {
      {"/push", "/push", ""},   {"/push?a=1&b", "/push", "a=1&b"},
      {"/?", "/", ""},          {"http://host:80/buffer?x", "/buffer", "x"},
      {"http://host", "/", ""}, {"*", "*", ""},
  };
  for (const Case& c : cases) {
    const Target t = SplitTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace kestrel::httpserver
