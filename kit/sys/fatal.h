// The process's one fatal exit, and the seam through which components reach
// it.
//
// A start-up stop, and the one failure the service cannot run on after (a
// log record its operators rely on that cannot be written), end the process
// the same way: the message on standard error and exit status 2, without any shutdown step and without
// static destructors (tasks that live as long as the process are still
// running).
#pragma once

#include <functional>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::sys {

// Flushes the standard streams (so that every line written before stays
// before the message), writes `message` and a line end to standard error in
// one write(2), and ends the process with status 2.
[[noreturn]] void ExitFatal(std::string_view message);

// What a component calls when it cannot go on: by default ExitOnFatal, in
// tests a recorder that lets the test look at the error.
using Fatal = std::function<void(const Error&)>;

// The process's Fatal: ExitFatal with the error's text.
[[noreturn]] void ExitOnFatal(const Error& err);

// The outcome of writing a record the operators rely on: a failure is fatal.
inline void Must(const Fatal& fatal, const Error& err) {
  if (err) fatal(err);
}

}  // namespace kestrel::sys
