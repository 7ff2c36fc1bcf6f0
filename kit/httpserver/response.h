// The status line and header fields the server writes before an answer's
// body: a pure function of the answer, the request's HTTP version and
// whether the connection stays open, so that the exact bytes are testable
// without a socket.
//
// What goes out: "HTTP/1.x <status> <reason>" (Beast's reason phrase, or
// "status code <n>" for a status it does not know); Content-Type unless the
// answer is bodyless or has none; the handler's extra headers in order;
// Content-Length unless bodyless; Date; "Connection: close" when the
// connection closes after the answer, "Connection: keep-alive" when an
// HTTP/1.0 connection stays open. 1xx, 204 and 304 answers are bodyless.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "kit/httpserver/server.h"

namespace kestrel::httpserver {

// The text of a server-made answer (404, 413, ...).
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// True for the statuses whose answer has no body and no body headers.
bool IsBodyless(int status);

// Replaces `head` with the head of `response`. `version` is the request's
// (10 or 11); `date` the Date header's value.
void FormatHead(std::string& head, const Response& response, int version, bool staysOpen, bool bodyless,
                std::string_view date);

// "Mon, 02 Jan 2006 15:04:05 GMT" for `t`.
std::string FormatHTTPDate(std::time_t t);
// The current time in that form, formatted at most once a second per thread;
// the view is valid until the thread's next call.
std::string_view CurrentHTTPDate();

}  // namespace kestrel::httpserver
