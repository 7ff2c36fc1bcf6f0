// Plain standard-error lines of the page-file layer.
#include "pagequeue/logline.h"

#include <string>
#include <utility>

#include "kit/sys/stderrline.h"

namespace kestrel::pagequeue {

void LogLine(std::initializer_list<std::string_view> operands) {
  std::string text;
  bool first = true;
  for (std::string_view op : operands) {
    if (!std::exchange(first, false)) text.push_back(' ');
    text.append(op);
  }
  sys::StderrLine(text);
}

}  // namespace kestrel::pagequeue
