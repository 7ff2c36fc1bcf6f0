// The file-system probes of -check-config (see probe.h).
#include "cmd/kestreld/settings/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::kestreld::settings {

void Probe::Fails(std::string key, std::string text) {
  findings_.push_back({Finding::Severity::kError, std::move(key), std::move(text), ""});
}

void Probe::Warns(std::string key, std::string text) {
  findings_.push_back({Finding::Severity::kWarning, std::move(key), std::move(text), ""});
}

void Probe::Directory(const std::string& key, const std::string& path, bool mayCreate, bool ownFiles) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Fails(key, path + ": " + sys::ErrnoText(errno));
      return;
    }
    if (!mayCreate) {
      Warns(key, path + " does not exist: nothing is replayed until it is created");
      return;
    }
    std::string parent = path;
    for (;;) {
      parent = sys::ParentPath(parent);
      if (::stat(parent.c_str(), &st) == 0) break;
      if (parent == "/" || parent == ".") return;
    }
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      Fails(key, path + " does not exist and cannot be created in " + parent + ": " + sys::ErrnoText(errno));
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    Fails(key, path + " is not a directory");
    return;
  }
  if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
    Fails(key, path + ": " + sys::ErrnoText(errno));
    return;
  }
  if (ownFiles) filesBelow(key, path, 0);
}

void Probe::filesBelow(const std::string& key, const std::string& dir, int depth) {
  if (depth > 2) return;
  Result<std::vector<std::string>> names = sys::ListDir(dir);
  if (!names) {
    Fails(key, names.error().Text());
    return;
  }
  std::vector<std::string> subdirs;
  int reported = 0;
  for (const std::string& name : *names) {
    const std::string path = sys::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
        Fails(key, path + ": " + sys::ErrnoText(errno));
      } else {
        subdirs.push_back(path);
      }
    } else if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK | W_OK) != 0 && reported++ < 3) {
      Fails(key, path + ": " + sys::ErrnoText(errno));
    }
  }
  for (const auto& sub : subdirs) filesBelow(key, sub, depth + 1);
}

void Probe::WritableFile(const std::string& key, const std::string& file) {
  if (::access(file.c_str(), F_OK) == 0) {
    if (::access(file.c_str(), W_OK) != 0) Fails(key, file + ": " + sys::ErrnoText(errno));
    return;
  }
  const std::string dir = sys::ParentPath(file);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    Fails(key, "cannot create " + file + " in " + dir + ": " + sys::ErrnoText(errno));
  }
}

std::optional<std::string> Probe::Read(const std::string& key, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fails(key, path + ": " + sys::ErrnoText(errno));
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kestrel::kestreld::settings
