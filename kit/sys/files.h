// File-system calls the components share: a directory tree made whole, a
// directory's listing and sync, and a rename that never replaces a file. Errors name
// the call and the path ("mkdir /x/y: not a directory"; see PathError).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kit/result/result.h"

namespace kestrel::sys {

// Creates the directory and its missing parents with these permission bits
// (the umask applies). An existing directory, or a link to one, is fine; a
// file in its place or in a parent's place is an error that names the mkdir
// that met it. With `durable`, the parent of every directory it makes is
// synced (SyncDir), so that the new tree survives a machine failure.
Error MakeDirs(const std::string& path, mode_t mode, bool durable = false);

// Makes the directory's entries durable: fsync of the directory. A file
// that was created (or renamed) is sure to keep its name across a machine
// failure only once its directory has been synced; many file systems do it
// with the file's own sync, and POSIX does not promise it.
Error SyncDir(const std::string& path);

// The names of a directory's entries ("." and ".." left out) in ascending
// byte order. Errors: "open <path>: ..." and "readdirent <path>: ...".
Result<std::vector<std::string>> ListDir(const std::string& path);

// Renames `from` to `to` only when `to` does not exist (renameat2 with
// RENAME_NOREPLACE; a link and an unlink where the file system lacks it).
// Returns 0 or the errno; EEXIST when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace kestrel::sys
