// Directory helpers.
#include "pagequeue/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"

namespace kestrel::pagequeue {

// Lists the bare names, without `dir`, of the entries that are not directories. A symbolic link
// counts as a file even when it points to a directory.
Result<std::vector<std::string>> GetFiles(const std::string& dir) {
  std::vector<std::string> names;
  const sys::Dir d = sys::OpenDir(dir);
  if (!d) return Error("open " + dir + ": " + sys::LibcErrnoText(errno));
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error("readdirent " + dir + ": " + sys::LibcErrnoText(errno));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown, so it is looked up. If that lookup fails, the name
    // is still listed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error("mkdir : " + sys::LibcErrnoText(ENOENT));
  // Create each prefix that ends before a slash, then the path itself.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    // Searching from position 1 skips a leading slash: "/a/b" gives "/a", then "/a/b".
    const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Error("mkdir " + part + ": " + sys::LibcErrnoText(errno));
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST above also covers a plain file at `path`, so success needs this check that a directory
  // stands there.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error("mkdir " + path + ": " + sys::LibcErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": " + sys::LibcErrnoText(ENOTDIR));
  return Error();
}

}  // namespace kestrel::pagequeue
