// The values of the login topic through the whole handler, as promotion's
// target does: without a database handle every statement fails where it
// would be sent, and without an account-service client every call fails, so
// decoding, the user id and time rules, the day's reset and the building of
// each statement (with its values and error texts) all run.

#include <cstddef>
#include <cstdint>

#include "app/topic_handler_login.h"
#include "kafka/message.h"
#include "xlog/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handler's error lines, each with its stack, would take most of the
  // time: they are left out (the errors they would show are still made).
  xlog::SetLevel(xlog::kFatal);
  kafka::Message msg;
  msg.Topic = "login";
  msg.Value.assign(data, data + size);
  kafka::HandlerResult r = app::topicHandlerLogin(msg);
  (void)r;
  return 0;
}
