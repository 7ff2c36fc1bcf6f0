// The command line: -cfg, -check-config and -version.
//
// Options take one or two leading dashes; a text option's value follows "="
// or is the next argument; parsing stops at the first argument that is not
// an option ("-" alone and anything after "--" are not options).
#pragma once

#include <string>
#include <vector>

namespace kestrel::kestreld {

inline constexpr const char* kDefaultConfigPath = "/etc/kestrel.d/kestrel.yaml";

struct Flags {
  std::string cfg = kDefaultConfigPath;
  bool checkConfig = false;
  bool version = false;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Flags flags;
  // For Help: the usage text. For Error: the message, a line feed, then the
  // usage text. Both go to standard error.
  std::string text;
};

// `args` excludes the program name.
ParseOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program);

}  // namespace kestrel::kestreld
