// The plain lines a few components write to standard error beside the log:
// the local date and time (clock::PlainStamp, "YYYY/MM/DD HH:MM:SS"), a
// separator, the text and a line end.
#pragma once

#include <string_view>

namespace kestrel::sys {

// Writes the line in one write(2) (more only after a short write), so that
// lines from several threads never interleave. A failure is dropped: with
// standard error gone there is nowhere left to report it.
void StderrLine(std::string_view text, std::string_view separator = " ");

}  // namespace kestrel::sys
