// The values of the promotion topic through the whole handler. The process
// has no database handle, so every statement the handler builds fails at the
// point where it would be sent; decoding, the id and action rules and the
// building of the statement (with its values and their error texts) all run.

#include <cstddef>
#include <cstdint>

#include "app/topic_handler_promotion.h"
#include "kafka/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kafka::Message msg;
  msg.Topic = "promotion";
  msg.Value.assign(data, data + size);
  kafka::HandlerResult r = app::topicHandlerPromotion(msg);
  (void)r;
  return 0;
}
