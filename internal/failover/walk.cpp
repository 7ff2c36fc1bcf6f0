// The depth-first walk over lstat and readdir.
#include "internal/failover/walk.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::failover {
namespace {

Result<WalkEntry> examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys::PathError("lstat", path, errno);
  WalkEntry e;
  e.name = std::string(sys::BaseName(path));
  e.isDir = S_ISDIR(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  return e;
}

Result<Step> walkEntry(const std::string& path, const WalkEntry& entry, const Visit& visit) {
  if (!entry.isDir) return visit(path, &entry, Error());

  Result<std::vector<std::string>> names = sys::ListDir(path);
  Result<Step> step = visit(path, &entry, names.error());
  // A directory that could not be listed is not entered, whatever the answer.
  if (!step || *step != Step::kGoOn) return step;
  if (!names) return Step::kGoOn;

  for (const std::string& name : *names) {
    const std::string child = sys::JoinPath(path, name);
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
