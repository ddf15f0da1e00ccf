#pragma once

// Failures as values: a Status is either ok or carries the error's message, the
// way the service reports every failure beside its result, and a code that says
// what the caller can do about it. Callers decide on the code, never on the
// message, which is for people.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace utils {

// What a failure means to the caller.
enum class Code {
  kOk = 0,
  // A failure nobody classified. Callers treat it as they always have: it is
  // reported and not retried.
  kUnknown,
  // A peer did not answer, or the connection broke before the request was
  // sent: nothing happened, so the request may go again once the peer is back.
  kUnavailable,
  // The connection broke after a request that changes something was sent
  // (MariaDB 2013, a read time-out after the write): it may or may not have
  // taken effect. Repeat it only where a repeat is harmless.
  kUnknownOutcome,
  // The peer rolled the work back to resolve a conflict (a lock wait time-out,
  // a deadlock): nothing happened, and trying again is the remedy.
  kAborted,
  // The input is bad: trying again never helps.
  kInvalidArgument,
  // What was asked for does not exist.
  kNotFound,
  // A broken invariant of this process or a peer's answer it cannot read.
  kInternal,
};

// The code's name, as the service writes it in its log lines.
constexpr std::string_view CodeName(Code c) {
  switch (c) {
    case Code::kOk: return "ok";
    case Code::kUnknown: return "unknown";
    case Code::kUnavailable: return "unavailable";
    case Code::kUnknownOutcome: return "unknown outcome";
    case Code::kAborted: return "aborted";
    case Code::kInvalidArgument: return "invalid argument";
    case Code::kNotFound: return "not found";
    case Code::kInternal: return "internal";
  }
  return "unknown";
}

// Must-use: a function returning a Status or a Result cannot have its
// failure dropped by accident. Where dropping it is right, the caller says so
// with a (void) cast and a comment giving the reason.
class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status Ok() { return Status(); }
  // A failure of no particular kind (Code::kUnknown).
  static Status Error(std::string message) { return Status(Code::kUnknown, std::move(message)); }
  static Status Unavailable(std::string message) { return Status(Code::kUnavailable, std::move(message)); }
  static Status UnknownOutcome(std::string message) { return Status(Code::kUnknownOutcome, std::move(message)); }
  static Status Aborted(std::string message) { return Status(Code::kAborted, std::move(message)); }
  static Status InvalidArgument(std::string message) { return Status(Code::kInvalidArgument, std::move(message)); }
  static Status NotFound(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  static Status Internal(std::string message) { return Status(Code::kInternal, std::move(message)); }
  // A failure of kind `code`; kOk gives kUnknown, since a failure is never ok.
  static Status WithCode(Code code, std::string message) {
    return Status(code == Code::kOk ? Code::kUnknown : code, std::move(message));
  }

  bool ok() const { return !message_.has_value(); }
  Code code() const { return code_; }
  // The error's message; empty for an ok status.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  // The same failure told with another message (for example with context in
  // front): the kind is kept. An ok status stays ok.
  Status WithMessage(std::string message) const {
    if (ok()) return *this;
    return Status(code_, std::move(message));
  }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::optional<std::string> message_;
};

// Whether a failure goes away by itself: nothing took effect and the peer is
// expected back (Unavailable), or the peer undid the work (Aborted). Such a
// request is retried after a pause; everything else is final.
inline bool IsTransient(const Status& s) {
  return s.code() == Code::kUnavailable || s.code() == Code::kAborted;
}

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // An error. An ok status here is a bug of the caller (a Result holds a value
  // or a failure, never neither): it becomes an internal error, so the caller
  // sees a failure instead of a value that is not there.
  Result(Status error)  // NOLINT: implicit by design
      : v_(error.ok() ? Status::Internal("result built from an ok status") : std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error; ok when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace utils
