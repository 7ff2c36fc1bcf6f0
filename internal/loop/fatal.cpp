// The default Fatal: message on standard error, status 2.
#include "internal/loop/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrel::loop {

Fatal ExitFatal() {
  return [](const Error& err) {
    std::fflush(stdout);
    const std::string line = err.Text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(2);
  };
}

}  // namespace kestrel::loop
