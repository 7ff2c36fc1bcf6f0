// Diagnostic routes under "/debug/pprof/", served by both listeners unless
// the settings turn them off (then neither registers them and they answer
// 404 like any unknown path).
//
//   cmdline  The process's arguments as given, separated by NUL bytes
//            (from /proc/self/cmdline, without the final NUL).
//   profile  A CPU profile taken with gperftools over `?seconds=N` (default
//            30, at most 3600), returned as application/octet-stream in
//            gperftools' CPU profile format (readable by pprof).
//   symbol   GET without a query: "num_symbols: 1\n". With code addresses in
//            hex ("0x" optional) joined by '+', in the query of a GET or the
//            body of a POST: "num_symbols: 1\n" followed by one line per
//            address, "0x<addr> <demangled function name>\n", or
//            "0x<addr> ??\n" when no symbol covers it. Names come from the
//            dynamic symbol tables (dladdr): functions of the executable
//            itself are found only when it is linked with -rdynamic.
//   trace    An execution trace over `?seconds=N` (default 1, at most 60):
//            every 10 ms, one line per thread of the process, read from
//            /proc/self/task/<tid>/stat. The text/plain format is
//
//              # kestreld trace v1
//              # start_unix_ns <ns> interval_us 10000 clock_ticks_per_second <hz>
//              # elapsed_us tid state utime_ticks stime_ticks name
//              <elapsed_us> <tid> <state> <utime> <stime> <name>
//              ...
//
//            where elapsed_us counts from the start of the trace, state is
//            the kernel's one-letter thread state (R running, S sleeping,
//            D disk wait, ...), utime and stime are the thread's user and
//            system CPU time so far in clock ticks, and name (last, as it
//            may hold blanks) is the thread's name.
//
// N may be fractional; a value that is not a positive number within the
// limit is answered with 400 and a message. profile and trace run as
// blocking routes, on a thread of their own, and one at a time in the whole
// process, whichever listener asked: a profile or trace requested while
// another runs gets 503 with {"context":"..."} at once, without a thread.
#pragma once

#include "kit/httpserver/server.h"

namespace kestrel::debug {

void RegisterPprof(httpserver::Router& router);

}  // namespace kestrel::debug
