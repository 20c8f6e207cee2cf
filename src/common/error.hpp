#pragma once
// The project's error value: a kind plus the exact display text.
//
// Coroutine code throws it; operations whose callers branch on failure return
// Result<T>. OS errors display as "<strerror text> (os error N)".

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelko {

enum class ErrorKind {
  AddrNotAvailable,
  TimedOut,
  InvalidInput,
  InvalidData,
  WriteZero,
  UnexpectedEof,
  ConnectionRefused,
  NotFound,
  Other,
  Os,
};

class Error : public std::exception {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string text, int os_code = 0)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  // An error with kind Other and the given text.
  static Error other(std::string text) { return Error(ErrorKind::Other, std::move(text)); }
  // An OS error from an errno value: "<strerror> (os error N)".
  static Error os(int code);
  // An OS error with context: "<context>: <strerror> (os error N)"; kind stays Os.
  static Error os(int code, std::string_view context);

  ErrorKind kind() const noexcept { return kind_; }
  int os_code() const noexcept { return os_code_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // Same kind and code, text wrapped as fmt-style "<prefix><text><suffix>".
  Error wrapped(std::string_view prefix, std::string_view suffix = {}) const {
    return Error(kind_, std::string(prefix) + text_ + std::string(suffix), os_code_);
  }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  int os_code_ = 0;
  std::string text_;
};

// Display text of an OS error code: "<strerror> (os error N)".
std::string os_error_text(int code);

// Whether an OS error says that this process or its machine lacked what the
// operation needed (descriptors: EMFILE, ENFILE; memory or buffers: ENOMEM,
// ENOBUFS) or that local storage failed (EIO). Such a failure tells nothing
// of what the operation was aimed at: a record is not gone, a host is not
// down. The Error form looks at its OS code, whatever its kind and text.
bool is_local_resource_error(int os_code) noexcept;
bool is_local_resource_error(const Error& e) noexcept;

// An error meant for the host application to read: its display text is the
// compact JSON object {"code":"<code>"}.
Error coded_error_json(std::string_view code);

// A value or an error: the project's Error unless another error type is named.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  // The value, or throws the error.
  T take() && {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const& { return *error_; }
  void take() && {
    if (error_) throw *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace pelko
