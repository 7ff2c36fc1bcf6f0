// Plain standard-error lines of the page-file layer.
#include "pagequeue/logline.h"

#include <unistd.h>

#include <string>

#include "kit/clock/plainstamp.h"
#include "kit/sys/fd.h"

namespace kestrel::pagequeue {

void LogLine(std::initializer_list<std::string_view> operands) {
  std::string line = clock::PlainStamp();
  for (std::string_view op : operands) {
    line.push_back(' ');
    line.append(op);
  }
  line.push_back('\n');

  (void)sys::WriteAll(STDERR_FILENO, line);  // standard error is gone: nothing better to do
}

}  // namespace kestrel::pagequeue
