// Logger: the structured logfmt logger shared by every component.
//
// A record is a list of key/value pairs written as one logfmt line in one
// write(2). Copies of a Logger share one sink chain and one output. Records
// below the configured level are dropped before any encoding work.
//
// Call shape:  log.LogInfo({"msg", "Init queue.", "count", n});
// The `caller` pair names the statement that called the level operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::logger {

enum class Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// A value borrowed for the duration of one call (it never owns text).
class Value {
 public:
  enum class Kind { kNull, kString, kInt, kUint, kDouble, kBool, kDuration, kTime, kUnsupported };

  Value(std::nullptr_t) : kind_(Kind::kNull) {}                                   // NOLINT: implicit by design
  Value(const char* s);                                                           // NOLINT
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}                    // NOLINT
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}                  // NOLINT
  Value(bool b) : kind_(Kind::kBool), int_(b) {}                                  // NOLINT
  Value(int v) : kind_(Kind::kInt), int_(v) {}                                    // NOLINT
  Value(long v) : kind_(Kind::kInt), int_(v) {}                                   // NOLINT
  Value(long long v) : kind_(Kind::kInt), int_(v) {}                              // NOLINT
  Value(unsigned v) : kind_(Kind::kUint), uint_(v) {}                             // NOLINT
  Value(unsigned long v) : kind_(Kind::kUint), uint_(v) {}                        // NOLINT
  Value(unsigned long long v) : kind_(Kind::kUint), uint_(v) {}                   // NOLINT
  Value(double d) : kind_(Kind::kDouble), dbl_(d) {}                              // NOLINT
  Value(float d) : kind_(Kind::kDouble), dbl_(d) {}                               // NOLINT
  Value(std::chrono::nanoseconds d) : kind_(Kind::kDuration), int_(d.count()) {}  // NOLINT
  // Any other span (seconds, milliseconds, ...) is written as nanoseconds are.
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(std::chrono::system_clock::time_point t)  // NOLINT
      : kind_(Kind::kTime), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}
  // An error is written as its text; an unset error as null.
  Value(const Error& e);  // NOLINT

  // A collection or routine: written as "unsupported value type" (as a key:
  // the pair is skipped).
  static Value Unsupported() {
    Value v(nullptr);
    v.kind_ = Kind::kUnsupported;
    return v;
  }

  // The accessors of a variant-like value, in the lower-case style of
  // kind() and str() (the naming check lets those two pass by name).
  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return int_; }    // NOLINT(readability-identifier-naming)
  uint64_t u() const { return uint_; }  // NOLINT(readability-identifier-naming)
  double d() const { return dbl_; }     // NOLINT(readability-identifier-naming)

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double dbl_ = 0;
};

using KeyValues = std::initializer_list<Value>;

// The statement that called a level operation, for the `caller` pair: the
// default argument Caller::Here() takes the file and line of the call.
// (std::source_location does the same, but clang 14 cannot compile
// libstdc++'s, and the clang lane builds this.)
struct Caller {
  static constexpr Caller Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Caller{file, line};
  }
  const char* file;
  int line;
};

class Sink;  // the base sink chain: context, level filter, encoder, output

// Where the service's log goes and which records it keeps.
struct Options {
  Level maxLevel = Level::kInfo;  // records above it are dropped
  bool toFile = false;            // false: standard output
  std::string file;               // the log file, reopened on SIGHUP (toFile)
};

class Logger {
 public:
  // Fails when the log file cannot be opened.
  static Result<Logger> New(const Options& options);

  // A logger writing to an arbitrary file descriptor (tests, tools).
  static Logger ToFd(int fd, Level maxLevel);

  Error LogError(KeyValues kv, Caller at = Caller::Here()) const;
  Error LogWarn(KeyValues kv, Caller at = Caller::Here()) const;
  Error LogInfo(KeyValues kv, Caller at = Caller::Here()) const;
  Error LogDebug(KeyValues kv, Caller at = Caller::Here()) const;
  // A record without a level; always passes the filter.
  Error Log(KeyValues kv, Caller at = Caller::Here()) const;

  // A logger whose context has these pairs appended; the receiver is unchanged.
  Logger With(KeyValues kv) const;
  // A logger whose records start with these pairs, before ts and caller.
  Logger WithLeading(KeyValues kv) const;

  // True when records of this level are written (cheap; for hot paths).
  bool Enabled(Level level) const;

 private:
  explicit Logger(std::shared_ptr<const Sink> sink) : sink_(std::move(sink)) {}
  std::shared_ptr<const Sink> sink_;
};

inline Value::Value(const char* s)
    : kind_(s ? Kind::kString : Kind::kNull), str_(s ? std::string_view(s) : std::string_view()) {}

inline Value::Value(const Error& e)
    : kind_(e ? Kind::kString : Kind::kNull), str_(e ? std::string_view(e.Text()) : std::string_view()) {}

// Go-style duration text: "1.5ms", "10h0m0s", "5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// RFC 3339 local time with up to nine fraction digits, trailing zeros cut.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace kestrel::logger
