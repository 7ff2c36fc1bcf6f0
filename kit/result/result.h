// Error values and a result-or-error type shared by every component.
//
// Operations that can fail return `Result<T>` (a value or an `Error`) or a
// bare `Error` (an empty error means success). Exceptions are reserved for
// start-up stops, for aborting one HTTP request, and for a value asked of a
// Result that holds an error (a fault of the caller).
#pragma once

#include <cassert>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrel {

// An error carries its text and, optionally, a status code (an HTTP status
// for errors that should reach a client as such; 0 for none). A wrapped
// error is "<message>: <cause>" and keeps the cause's code.
// The default-constructed Error means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code), set_(true) {}

  // Builds "<message>: <cause's text>".
  static Error Wrap(std::string_view message, const Error& cause) {
    std::string t;
    t.reserve(message.size() + 2 + cause.text_.size());
    t.append(message).append(": ").append(cause.text_);
    return Error(std::move(t), cause.code_);
  }

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }
  int Code() const { return code_; }

 private:
  std::string text_;
  int code_ = 0;
  bool set_ = false;
};

// Thrown by a Result asked for the value it does not hold: a fault of the
// caller, which should have tested the result first. what() carries the
// error's text, so that the fault tells what had gone wrong (uncaught, it
// reaches standard error through std::terminate).
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Error& err)
      : std::logic_error("the value of a Result that holds an error: " + err.Text()) {}
};

// Holds either a value or an error that is set.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(std::get<1>(v_));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; BadResultAccess when the result holds an error.
  T& value() & { return held(); }
  const T& value() const& { return held(); }
  T&& value() && { return std::move(held()); }
  T* operator->() { return &held(); }
  const T* operator->() const { return &held(); }
  T& operator*() & { return held(); }
  const T& operator*() const& { return held(); }

  // The error; an unset Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  T& held() {
    if (T* v = std::get_if<0>(&v_)) return *v;
    throw BadResultAccess(std::get<1>(v_));
  }
  const T& held() const {
    if (const T* v = std::get_if<0>(&v_)) return *v;
    throw BadResultAccess(std::get<1>(v_));
  }

  std::variant<T, Error> v_;
};

}  // namespace kestrel
