// Path text.
#include "kit/sys/path.h"

namespace kestrel::sys {
namespace {

// `path` without its trailing slashes, a lone "/" kept.
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string ParentPath(std::string_view path) {
  path = trimmed(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  // For "//q" the slash found at 1 moves back to 0, so the parent is "/"; for "a//b" it moves from
  // 2 to 1, and the one byte before it, "a", is the result.
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The result is a view into the caller's bytes, not a copy, so it must not outlive them.
std::string_view BaseName(std::string_view path) {
  path = trimmed(path);
  if (path == "/") return {};
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrel::sys
