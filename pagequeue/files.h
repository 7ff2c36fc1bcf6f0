// Directory helpers: the listing used by page collection and status
// reports, and the creation of queue directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kit/result/result.h"

namespace kestrel::pagequeue {

// The names (not paths) of the directory's entries that are not directories,
// in ascending byte order, or the error of the listing.
Result<std::vector<std::string>> GetFiles(const std::string& dir);

// Creates the directory and its missing parents with these permission bits
// (the umask applies). An existing directory is fine.
Error MakeDirs(const std::string& path, mode_t mode);

}  // namespace kestrel::pagequeue
