// Directory trees, listings and the rename without replacement.
#include "kit/sys/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/path.h"

namespace kestrel::sys {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Error MakeDirs(const std::string& path, mode_t mode, bool durable) {
  if (::mkdir(path.c_str(), mode) == 0) return durable ? SyncDir(ParentPath(path)) : Error();
  int err = errno;
  if (err == ENOENT) {
    // A parent is missing: make it, then try again. "." and "/" always exist,
    // so a path that ends there has nothing left to make.
    const std::string parent = ParentPath(path);
    if (parent == "." || parent == "/") return PathError("mkdir", path, err);
    if (Error parentErr = MakeDirs(parent, mode, durable)) return parentErr;
    if (::mkdir(path.c_str(), mode) == 0) return durable ? SyncDir(parent) : Error();
    err = errno;
  }
  // EEXIST: made meanwhile, or something that may not be a directory.
  if (err != EEXIST) return PathError("mkdir", path, err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("mkdir", path, errno);
  return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", path, ENOTDIR);
}

Error SyncDir(const std::string& path) {
  const Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return PathError("open", path, errno);
  if (::fsync(dir.get()) != 0) return PathError("fsync", path, errno);
  return Error();
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return PathError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return PathError("readdirent", path, errno);
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // No RENAME_NOREPLACE on this file system: link(2) refuses an existing
  // target just the same. Killed between the two steps, both names remain.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlinkErr = errno;
    (void)::unlink(to.c_str());
    return unlinkErr;
  }
  return 0;
}

}  // namespace kestrel::sys
