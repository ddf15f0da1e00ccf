#pragma once

// Error texts that callers recognise by their exact wording, and the
// exception type for callers that raise failed calls.

#include <stdexcept>
#include <string>

#include "utils/status.h"

namespace hprose {

// A call that got no reply within its time-out (Code::kUnknownOutcome: the
// server may have served it). Callers decide on the code, not this text.
inline constexpr const char* kTimeoutError = "timeout";
// A call on a transport whose connection is closed, until it is opened again
// (Code::kUnavailable: nothing was sent). Callers decide on the code.
inline constexpr const char* kClientClosedError = "The Client is already closed";

// Raised by callers that turn a failed call into an exception; carries the
// failure's message unchanged.
class RpcError : public std::runtime_error {
 public:
  explicit RpcError(const utils::Status& s) : std::runtime_error(s.message()), status_(s) {}
  explicit RpcError(const std::string& message) : RpcError(utils::Status::Error(message)) {}
  const utils::Status& status() const { return status_; }

 private:
  utils::Status status_;
};

}  // namespace hprose
