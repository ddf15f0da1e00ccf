#pragma once

// The contract between the topic handlers, the router and the runner.

#include <functional>

#include "kafka/message.h"
#include "utils/status.h"

namespace kafka {

// What a handler gives for one message.
//   commit: true marks the message's offset as consumed; false passes it over
//           (it is committed anyway once a later message of its partition is
//           marked).
//   error:  when not ok, the runner logs it with the message; it does not change
//           what `commit` means, so a result may carry both.
struct HandlerResult {
  bool commit = false;
  utils::Status error;
};

// Called on worker threads, many at once: must be safe for concurrent use.
using ConsumerHandler = std::function<HandlerResult(const Message&)>;

}  // namespace kafka
