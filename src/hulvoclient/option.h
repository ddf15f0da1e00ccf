#pragma once

// Settings of the account-service client: the configuration section "hulvo".

#include <cstdint>
#include <string>
#include <tuple>

#include "utils/fields.h"

namespace hulvoclient {

struct Option {
  std::string IP;               // host of the account service (IPv4 address or a name)
  int64_t Port = 0;             // its TCP port
  std::string AppID;            // first field of the authentication prefix, sent in clear
  std::string AuthKey;          // shared secret: signs the prefix, never sent, never logged
  int64_t SlowLimit = 0;        // slow-call report threshold in ms; below 1: off
  int64_t MaxPoolSize = 0;      // accepted, has no effect
  int64_t MaxConcurrentRequests = 0;  // outstanding requests at once; below 1: 51200
  // The longest pause in ms between two redials while the service does not
  // answer (they begin 100 ms apart, or this when less, and double); calls
  // meanwhile fail at once with Unavailable. Exactly 0: 500.
  int64_t RetryInterval = 0;
  // Repeats of one call on newly opened connections (at least 1), for a
  // service that keeps answering "service stopped". Exactly 0: 10.
  int64_t RetryCount = 0;
  // The time-out of one call in ms; below 1: 30000.
  int64_t CallTimeout = 0;

  static constexpr int64_t kDefaultMaxConcurrentRequests = 51200;
  static constexpr int64_t kDefaultRetryInterval = 500;
  static constexpr int64_t kDefaultRetryCount = 10;
  static constexpr int64_t kDefaultCallTimeout = 30000;

  // Writes the defaults into this record: only an exact 0 is replaced for the
  // retry settings (a negative one stays), anything below 1 for the request
  // limit and the call time-out.
  void ApplyDefaults();

  // Keys under the tag names "yaml" and "json"; AuthKey also carries the tag
  // "secret" so that dumpers mask it.
  static const utils::FieldTable<Option>& Fields();

  // The "%v" rendering: every field in order, AuthKey masked.
  auto FieldValues() const {
    return std::make_tuple(IP, Port, AppID, std::string(AuthKey.empty() ? "" : kMask), SlowLimit, MaxPoolSize,
                           MaxConcurrentRequests, RetryInterval, RetryCount, CallTimeout);
  }
  static constexpr const char* kMask = "******";
};

}  // namespace hulvoclient
