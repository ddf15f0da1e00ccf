#pragma once

// The exception through which a failed remote call reaches the caller of an
// operation that has no error result: it carries the failure itself (the
// transport's error, "timeout", the service's error message, ...) with its
// kind, status().code(), on which callers decide:
//   Unavailable     nothing reached the service (closed, refused, a dial
//                   that failed, "service stopped", no client connected)
//   UnknownOutcome  the connection broke after the request was written, or
//                   the call timed out: the service may have served it
//   Internal        the service's answer could not be read
//   Unknown         the service's own error answer

#include <string>

#include "hprose/errors.h"
#include "utils/status.h"

namespace hulvoclient {

class CallError : public hprose::RpcError {
 public:
  CallError(std::string method, const utils::Status& failure)
      : hprose::RpcError(failure), method_(std::move(method)) {}

  // The remote method whose call failed.
  const std::string& method() const { return method_; }

 private:
  std::string method_;
};

}  // namespace hulvoclient
