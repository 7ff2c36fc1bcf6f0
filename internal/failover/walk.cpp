// The depth-first walk over lstat and readdir.
#include "internal/failover/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/failover/sysfile.h"
#include "kit/sys/fd.h"

namespace kestrel::failover {
namespace {

Result<WalkEntry> examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  WalkEntry e;
  e.name = std::string(BaseName(path));
  e.isDir = S_ISDIR(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  return e;
}

// The names of a directory's entries in ascending byte order
// (std::string compares as unsigned bytes).
Result<std::vector<std::string>> readDirNames(const std::string& path) {
  const sys::Dir dir = sys::OpenDir(path);
  if (!dir) return PathError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return PathError("readdirent", path, errno);
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<Step> walkEntry(const std::string& path, const WalkEntry& entry, const Visit& visit) {
  if (!entry.isDir) return visit(path, &entry, Error());

  Result<std::vector<std::string>> names = readDirNames(path);
  Result<Step> step = visit(path, &entry, names.error());
  // A directory that could not be listed is not entered, whatever the answer.
  if (!step || *step != Step::kGoOn) return step;
  if (!names) return Step::kGoOn;

  for (const std::string& name : *names) {
    const std::string child = JoinPath(path, name);
    Result<WalkEntry> info = examine(child);
    if (!info) {
      Result<Step> s = visit(child, nullptr, info.error());
      if (!s || *s == Step::kStop) return s;
      continue;
    }
    Result<Step> s = walkEntry(child, *info, visit);
    if (!s || *s == Step::kStop) return s;
    // A skip answered for a file skips the rest of its directory.
    if (*s == Step::kSkipDir && !info->isDir) return Step::kGoOn;
  }
  return Step::kGoOn;
}

}  // namespace

Error Walk(const std::string& root, const Visit& visit) {
  Result<WalkEntry> info = examine(root);
  Result<Step> step = info ? walkEntry(root, *info, visit) : visit(root, nullptr, info.error());
  return step ? Error() : step.error();
}

}  // namespace kestrel::failover
