// Command-line parsing with the conventions of the classic flag packages:
// -name, --name, -name=value, -name value; booleans take no separate value.
#include "cmd/kestreld/flags.h"

#include <string_view>

namespace kestrel::kestreld {
namespace {

// Turns an argument list into flags to run with, a help text or an error text. ParseFlags walks
// the arguments left to right, strips the dashes, splits off a value after "=" and matches the
// name. Error and help outcomes both carry this usage text, so a name added there needs its lines
// here.
std::string usage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  u += "  -cfg string\n";
  u += "    \tPath to the YAML configuration file (default \"";
  u += kDefaultConfigPath;
  u += "\")\n";
  u += "  -check-config\n";
  u += "    \tCheck the configuration and the schema, print what is wrong and exit (0 or 2)\n";
  u += "  -version\n";
  u += "    \tShow version information and exit\n";
  return u;
}

// Matches whole spellings only: "yes", "tRUE" and an empty value return false and leave out
// untouched.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

ParseOutcome failure(std::string message, const std::string& program) {
  ParseOutcome o;
  o.kind = ParseOutcome::Kind::kError;
  o.text = std::move(message) + "\n" + usage(program);
  return o;
}

}  // namespace

ParseOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size test comes first: it keeps arg[0] and arg[1] in range for an empty argument and
    // makes "-" a non-option.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg), program);
    }
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // The value is cut before name shrinks, since eq is a position in the longer text;
      // "-cfg=a=b" splits at the first "=" and gives "a=b".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "cfg") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          return failure("flag needs an argument: -" + std::string(name), program);
        }
        // Taken whatever it looks like: in "-cfg -version" the text "-version" becomes the path.
        value = args[++i];
      }
      out.flags.cfg = std::string(value);
    } else if (name == "version" || name == "check-config") {
      // A bare name means true, so "-version false" sets true and parsing then stops at "false", a
      // non-option.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return failure(
            "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": parse error",
            program);
      }
      (name == "version" ? out.flags.version : out.flags.checkConfig) = v;
    } else if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Kind::kHelp;
      out.text = usage(program);
      return out;
    } else {
      return failure("flag provided but not defined: -" + std::string(name), program);
    }
  }
  return out;
}

}  // namespace kestrel::kestreld
