// The local date and time as "YYYY/MM/DD HH:MM:SS": the prefix of the plain
// lines that some components write to standard output or standard error.
#pragma once

#include <ctime>
#include <string>

namespace kestrel::clock {

inline std::string PlainStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace kestrel::clock
