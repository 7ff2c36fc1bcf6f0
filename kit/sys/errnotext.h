// The text of an errno value, in the two forms the service's messages use.
//
// Most messages word the system's reason in lower case ("open /x: no such
// file or directory"), like the rest of their text. The page files and the
// Kafka client's start-up keep the C library's own capital ("No space left on
// device"): operators' alerts and the tests match those texts as they are.
#pragma once

#include <string>

namespace kestrel::sys {

// "no such file or directory": the C library's text, first letter in lower
// case. Thread-safe.
std::string ErrnoText(int err);

// "No such file or directory": the C library's text as it gives it.
// Thread-safe.
std::string LibcErrnoText(int err);

}  // namespace kestrel::sys
