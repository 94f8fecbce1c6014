// Errors as values. An operation that can fail returns Result<T>: either its
// value or an Error. An Error carries its text, optionally the error it wraps
// (so a caller can still ask for the cause, e.g. a time-out under a connect
// failure) and, for file-system failures, the system's error code.
//
// This is a small stand-in for std::expected: the clang used for fuzzing does
// not provide <expected> with our standard library, and the program must build
// with both compilers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // An error whose text is `prefix` + the cause's text ("connect x: %w").
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.text());
    e.code_ = cause.code_;
    e.timeout_ = cause.timeout_;
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  static Error Timeout(std::string text) {
    Error e(std::move(text));
    e.timeout_ = true;
    return e;
  }

  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or one that it wraps is a time-out.
  bool is_timeout() const { return timeout_; }
  // True when the file-system error says the file does not exist.
  bool is_not_found() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::string text_;
  std::error_code code_;
  bool timeout_ = false;
  std::shared_ptr<const Error> cause_;
};

struct Unexpected {
  Error error;
};
inline Unexpected Fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected Fail(std::string text) { return Unexpected{Error(std::move(text))}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Unexpected> && !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace quorvin
