// The few file-system helpers of the failover loop: errors in the form
// "<op> <path>: <reason>" (the system's reason in lower case, as the rest of
// the service words them), path joining, and a rename that never replaces an
// existing file. Descriptors are sys::Fd.
#pragma once

#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::failover {

// "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int err);

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last "/" ("." when there is none, "/" for a
// top-level path).
std::string ParentPath(std::string_view path);
// The text after the last "/".
std::string_view BaseName(std::string_view path);
bool EndsWith(std::string_view text, std::string_view suffix);

// Renames `from` to `to` only when `to` does not exist (renameat2 with
// RENAME_NOREPLACE; a link and an unlink where the file system lacks it).
// Returns 0 or the errno; EEXIST when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace kestrel::failover
