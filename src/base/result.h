// Errors as values. An operation that can fail returns Result<T>: either its
// value or an Error. An Error carries its text, its kind (what failed: a
// login the server refused, the connection, a time-out, a file, the data),
// optionally the error it wraps (so a caller can still ask for the cause,
// e.g. a time-out under a connect failure) and, for file-system failures,
// the system's error code.
//
// The kind, never the text, tells callers what happened: the exit code of a
// refused login comes from kLoginRefused alone, so a server's reply text
// that happens to say "USER" or "auth" cannot change it.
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

enum class ErrorKind {
  kNone,          // not said (an error of the program's own rules, a refusal that is no login)
  kLoginRefused,  // the server answered USER, PASS or AUTH negatively
  kConnection,    // the connection failed, broke, or is not fit for what was asked
  kTimeout,       // a deadline passed, or a peer sent too slowly
  kFile,          // a file-system operation failed
  kData,          // what was read breaks its format or a bound
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone) : text_(std::move(text)), kind_(kind) {}
  // A file-system error.
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code), kind_(ErrorKind::kFile) {}

  // An error whose text is `prefix` + the cause's text ("connect x: %w"),
  // of the cause's kind.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.text());
    e.code_ = cause.code_;
    e.kind_ = cause.kind_;
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  static Error Timeout(std::string text) { return Error(std::move(text), ErrorKind::kTimeout); }

  // The same error with another kind.
  Error As(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or one that it wraps is a time-out.
  bool is_timeout() const { return kind_ == ErrorKind::kTimeout || (cause_ && cause_->is_timeout()); }
  bool is_login_refused() const { return kind_ == ErrorKind::kLoginRefused; }
  // True when the file-system error says the file does not exist.
  bool is_not_found() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::string text_;
  std::error_code code_;
  ErrorKind kind_ = ErrorKind::kNone;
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
