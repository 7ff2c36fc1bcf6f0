// Plain standard-error lines.
#include "kit/sys/stderrline.h"

#include <unistd.h>

#include <string>

#include "kit/clock/plainstamp.h"
#include "kit/sys/fd.h"

namespace kestrel::sys {

void StderrLine(std::string_view text, std::string_view separator) {
  std::string line = clock::PlainStamp();
  // The line is put together in memory first, so that WriteAll gets it as one buffer and not in
  // pieces.
  line.append(separator).append(text).push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace kestrel::sys
