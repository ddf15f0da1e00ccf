// The values of the enterexit topic through the whole handler, as
// promotion's target does: without a database handle every statement fails
// where it would be sent, so decoding, the rounds and time rules, the game
// tallies and the building of each statement all run.

#include <cstddef>
#include <cstdint>

#include "app/topic_handler_enterexit.h"
#include "kafka/message.h"
#include "xlog/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handler's error lines, each with its stack, would take most of the
  // time: they are left out (the errors they would show are still made).
  xlog::SetLevel(xlog::kFatal);
  kafka::Message msg;
  msg.Topic = "enterexit";
  msg.Value.assign(data, data + size);
  kafka::HandlerResult r = app::topicHandlerEnterExit(msg);
  (void)r;
  return 0;
}
