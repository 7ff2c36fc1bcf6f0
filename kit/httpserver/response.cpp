// The answer's head (see response.h).
#include "kit/httpserver/response.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include <boost/beast/http/status.hpp>

namespace kestrel::httpserver {
namespace {

namespace http = boost::beast::http;

// to_chars writes no terminator and ignores the locale, so the digits are appended as a range. The
// largest 64-bit value has 20 digits, which fits the 24 bytes, so the error code needs no check.
void appendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Writes the date of `t` into `text`; returns its length.
int formatDate(std::time_t t, char (&text)[32]) {
  // Spelled out here, as HTTP dates need English names whatever the locale; the order follows
  // tm_wday (0 is Sunday) and tm_mon (0 is January).
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // The _r form fills the caller's own tm, so threads formatting at once share no static buffer.
  gmtime_r(&t, &tm);
  return std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool IsBodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

void FormatHead(std::string& head, const Response& response, int version, bool staysOpen, bool bodyless,
                std::string_view date) {
  const int status = response.status;
  head.clear();
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(head, static_cast<std::uint64_t>(status));
  head.push_back(' ');
  // A code outside Beast's table has no phrase to look up: 299 gives "299 status code 299".
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    head.append("status code ");
    appendNumber(head, static_cast<std::uint64_t>(status));
  } else {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size());
  }
  head.append("\r\n");
  if (!bodyless && !response.contentType.empty()) {
    head.append("Content-Type: ").append(response.contentType).append("\r\n");
  }
  for (const auto& [name, value] : response.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Sent even for an empty body, as "Content-Length: 0": on a connection that stays open the
  // client could not otherwise tell where the answer ends.
  if (!bodyless) {
    head.append("Content-Length: ");
    appendNumber(head, response.body.size());
    head.append("\r\n");
  }
  head.append("Date: ").append(date).append("\r\n");
  // HTTP/1.1 connections persist by default, so an open one needs no header, while an HTTP/1.0
  // client expects a close unless told otherwise.
  if (!staysOpen) {
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

std::string FormatHTTPDate(std::time_t t) {
  char text[32];
  const int len = formatDate(t, text);
  return std::string(text, static_cast<std::size_t>(len));
}

std::string_view CurrentHTTPDate() {
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local int len = 0;
  std::time_t now = std::time(nullptr);
  // Compared for inequality, not for a later time, so a clock set back also refreshes the text.
  if (now != cached) {
    len = formatDate(now, text);
    cached = now;
  }
  return {text, static_cast<std::size_t>(len)};
}

}  // namespace kestrel::httpserver
