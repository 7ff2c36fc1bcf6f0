// Plain standard-error lines of the page-file layer.
#include "pagequeue/logline.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kestrel::pagequeue {

void LogLine(std::initializer_list<std::string_view> operands) {
  char stamp[32];
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  const size_t n = ::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);

  std::string line(stamp, n);
  for (std::string_view op : operands) {
    line.push_back(' ');
    line.append(op);
  }
  line.push_back('\n');

  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;  // standard error is gone: nothing better to do
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace kestrel::pagequeue
