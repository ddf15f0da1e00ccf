// The values of the login2 topic, decoded into the message record as the
// handler does before it writes anything.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/topic_handler_login2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  app::Login2Msg msg;
  if (app::DecodeLogin2Msg(value, &msg).ok()) (void)app::IsRegistration(msg.Event);
  return 0;
}
