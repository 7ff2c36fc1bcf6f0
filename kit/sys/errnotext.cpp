// errno texts through strerror_r, which, unlike strerror, is safe on any
// thread.
#include "kit/sys/errnotext.h"

#include <cctype>
#include <cstring>

namespace kestrel::sys {

std::string LibcErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string ErrnoText(int err) {
  std::string text = LibcErrnoText(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text));
}

}  // namespace kestrel::sys
