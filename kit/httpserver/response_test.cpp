// The answer's head byte for byte: status lines known and unknown, bodyless
// statuses, extra headers in order, keep-alive against close in HTTP/1.0
// and 1.1; and the Date header's form.
#include "kit/httpserver/response.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::httpserver {
namespace {

constexpr std::string_view kDate = "Mon, 02 Jan 2006 15:04:05 GMT";

// Each case goes through IsBodyless and FormatHead together and compares the whole head, so a
// change in header order, spacing or line ends fails as surely as a wrong value.
TEST(ResponseHead, ExactBytes) {
  struct Case {
    const char* what;
    Response response;
    int version;
    bool staysOpen;
    std::string want;
  };
  // The Response braces fill status, content type, body and extra headers in that order. The body
  // only shows through its size: "ok" gives Content-Length 2, and an empty one still gives 0.
  const Case cases[] = {
      {"kept alive, 1.1",
       {200, std::string(kDefaultContentType), "ok", {}},
       11,
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\n"},
      {"closing, 1.1",
       {200, "application/json", "{}", {}},
       11,
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nConnection: close\r\n\r\n"},
      {"kept alive, 1.0",
       {200, "", "", {}},
       10,
       true,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nConnection: keep-alive\r\n\r\n"},
      {"closing, 1.0",
       {404, "", "x", {}},
       10,
       false,
       "HTTP/1.0 404 Not Found\r\nContent-Length: 1\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\nConnection: close\r\n\r\n"},
      {"extra headers in order, before the length",
       {429, "text/plain", "", {{"Retry-After", "1"}, {"X-A", "b"}}},
       11,
       true,
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nRetry-After: 1\r\nX-A: b\r\n"
       "Content-Length: 0\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\n"},
      {"status Beast does not know",
       {299, "", "", {}},
       11,
       true,
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n"
       "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to prove that FormatHead replaces the string instead of appending to it.
    std::string head = "left over";
    FormatHead(head, c.response, c.version, c.staysOpen, IsBodyless(c.response.status), kDate);
    EXPECT_EQ(head, c.want) << c.what;
  }
}

TEST(ResponseHead, BodylessStatusesCarryNoBodyHeaders) {
  struct Case {
    int status;
    bool bodyless;
  };
  // 205 and 303 sit right beside bodyless codes, so a check widened to a range around 204 or 304
  // would fail here.
  const Case cases[] = {{100, true},  {101, true},  {204, true},  {304, true},
                        {200, false}, {205, false}, {303, false}, {413, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsBodyless(c.status), c.bodyless) << c.status;
  }
  std::string head;
  // Content type and body are both set on purpose: neither may leave a trace in the head, while
  // the handler's X-A header and the Date must still go out.
  FormatHead(head, Response{204, "text/plain", "ignored", {{"X-A", "b"}}}, 11, true, true, kDate);
  EXPECT_EQ(head, "HTTP/1.1 204 No Content\r\nX-A: b\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\n");
}

TEST(ResponseHead, DateForm) {
  EXPECT_EQ(FormatHTTPDate(1136214245), kDate);
  // Time 0 shows the zero padding of day and clock fields, and a weekday taken from the calendar:
  // Thursday, index 4.
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 is a leap year because it divides by 400, although other century years are not.
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The current time can't be predicted, so only the length is compared: the form has a fixed
  // width of 29 characters.
  EXPECT_EQ(CurrentHTTPDate().size(), kDate.size());
}

}  // namespace
}  // namespace kestrel::httpserver
