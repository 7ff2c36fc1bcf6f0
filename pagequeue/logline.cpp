// Plain standard-error lines of the page-file layer.
#include "kit/clock/plainstamp.h"
#include "pagequeue/logline.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kestrel::pagequeue {

void LogLine(std::initializer_list<std::string_view> operands) {
  std::string line = clock::PlainStamp();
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
