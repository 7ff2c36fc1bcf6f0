// Error values and a result-or-error type shared by every component.
//
// Operations that can fail return `Result<T>` (a value or an `Error`) or a
// bare `Error` (an empty error means success). Exceptions are reserved for
// start-up stops and for aborting one HTTP request.
#pragma once

#include <cassert>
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

// Holds either a value or an error that is set.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {    // NOLINT
    assert(std::get<1>(v_));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; an unset Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kestrel
