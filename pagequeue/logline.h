// The page-file layer's own plain lines on standard error.
//
// A line is the local time as "YYYY/MM/DD HH:MM:SS", a space, then the
// operands separated by single spaces; it is written with one write(2) so that
// lines from several threads never interleave.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrel::pagequeue {

void LogLine(std::initializer_list<std::string_view> operands);

}  // namespace kestrel::pagequeue
