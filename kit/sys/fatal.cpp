// The fatal exit.
#include "kit/sys/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/sys/fd.h"

namespace kestrel::sys {

void ExitFatal(std::string_view message) {
  std::fflush(nullptr);
  std::string line(message);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
  std::_Exit(2);
}

void ExitOnFatal(const Error& err) { ExitFatal(err.Text()); }

}  // namespace kestrel::sys
