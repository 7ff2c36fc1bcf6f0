// Walk: the depth-first walk of the failover directory.
//
// A directory is visited before its entries, and its entries in ascending
// byte order of their names. The names are read before the directory itself
// is visited, so the visit may change the directory (claim a file out of it,
// remove it) and the walk still goes through the names it listed: an entry
// gone meanwhile is reported to the visit as an error, like any entry the
// walk cannot examine. Symbolic links are never followed: a link, even the
// root, is visited as a non-directory.
#pragma once

#include <functional>
#include <string>

#include "kit/result/result.h"

namespace kestrel::failover {

// What the walk knows of an entry (from lstat).
struct WalkEntry {
  std::string name;  // the entry's own name (the root's last path element)
  bool isDir = false;
  bool isRegular = false;
};

enum class Step {
  kGoOn,     // go on; descend into a directory
  kSkipDir,  // do not descend into this directory (for a file: skip the rest of its directory)
  kStop,     // end the walk without an error
};

// Called with the entry's path and, when the walk could examine it, the
// entry (nullptr and `err` set otherwise). An error ends the walk.
using Visit = std::function<Result<Step>(const std::string& path, const WalkEntry* entry, const Error& err)>;

// Walks the tree under `root`. Returns the error that a visit ended the walk
// with; kStop and a skip answered for the root end it without one.
Error Walk(const std::string& root, const Visit& visit);

}  // namespace kestrel::failover
