#pragma once
/// One error type for the whole program: a single line of text that is what the person, the
/// assistant or the phone sees, and a kind that callers decide on. Operations return Result<T>:
/// a value or such an error. Code branches on the kind, never on the wording, so a text can be
/// reworded without changing what the program does.

#include <string>
#include <utility>
#include <variant>

namespace velmor {

/// What a caller can act on. Kinds for causes come from the system's error code (mapped in one
/// place per backend, `platform/handle.h`); Write and Read name the step of a two-step
/// operation that failed after its first step succeeded.
enum class ErrorKind {
  Other,        // nothing a caller tells apart
  NotFound,     // the file, folder, port or device named is not there
  Exists,       // something of that name is already there
  Busy,         // in use by someone else (a port held by another program)
  LinkRefused,  // a link or reparse point was met where none may be followed
  NotRegular,   // a FIFO, socket, device or folder where only a regular file will do
  TooLarge,     // more than the operation takes
  Timeout,      // no answer within the time allowed
  Write,        // created or opened, but writing into it failed
  Read,         // opened, but reading from it failed
  Cancelled,    // the one who asked withdrew the request before it was decided
  Unproven,     // a check found nothing wrong, but could not prove all it was asked (status 2)
  Mismatch,     // the robot answered with a key other than the pinned one, or a bad signature
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  // What lies under `text` where the text alone leaves it out (the system's own error, the
  // file, the step): never shown to anyone, only written to the diagnostics log.
  std::string cause{};
};

/// Makes an error of kind Other; `return fail("...")` converts to any Result<T>.
inline Error fail(std::string text) { return Error{ErrorKind::Other, std::move(text)}; }
/// Makes an error of the given kind.
inline Error fail(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }
/// `shown` (its kind and text unchanged) with `under` as its cause: `under`'s text, then its own
/// cause when it has one.
inline Error causedBy(Error shown, const Error& under) {
  shown.cause = under.cause.empty() ? under.text : under.text + ": " + under.cause;
  return shown;
}
/// `shown` with the cause `cause`.
inline Error causedBy(Error shown, std::string cause) {
  shown.cause = std::move(cause);
  return shown;
}

template <class T>
class [[nodiscard]] Result {
 public:
  // A function returns its value or its error as it is: both convert implicitly, by design.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& errorText() const { return std::get<1>(v_).text; }
  ErrorKind errorKind() const { return std::get<1>(v_).kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Implicit, as Result's: a function returns its error as it is.
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  const std::string& errorText() const { return error_.text; }
  ErrorKind errorKind() const { return error_.kind; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace velmor
