// The text of an errno value, in the two forms the service's messages use.
//
// Most messages word the system's reason in lower case ("open /x: no such
// file or directory"), like the rest of their text. The page files and the
// Kafka client's start-up keep the C library's own capital ("No space left on
// device"): operators' alerts and the tests match those texts as they are.
#pragma once

#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::sys {

// "no such file or directory": the C library's text, first letter in lower
// case. Thread-safe.
std::string ErrnoText(int err);

// "No such file or directory": the C library's text as it gives it.
// Thread-safe.
std::string LibcErrnoText(int err);

// "<op> <path>: <reason>", the reason as ErrnoText gives it: the error of a
// call on a path ("mkdir /x/y: permission denied").
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace kestrel::sys
