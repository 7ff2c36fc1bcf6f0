// The page-file layer's own plain lines on standard error.
//
// A line is a sys::StderrLine (the local time as "YYYY/MM/DD HH:MM:SS", a
// space, the text) whose text is the operands separated by single spaces.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrel::pagequeue {

void LogLine(std::initializer_list<std::string_view> operands);

}  // namespace kestrel::pagequeue
