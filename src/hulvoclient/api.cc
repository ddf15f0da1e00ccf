/*
 * Expands the slot list twice, to bind the slots to one client and to build their name table in
 * the same order.
 */
#include "hulvoclient/api.h"

namespace hulvoclient {

void HulvoAPIs::Bind(std::shared_ptr<const hprose::Client> client) {
  // Stored first, because the slots bind to the object it owns; it must not be null.
  client_ = std::move(client);
#define HULVO_BIND_SLOT(name, ...) name.Bind(*client_);
  HULVO_API_SLOTS(HULVO_BIND_SLOT)
#undef HULVO_BIND_SLOT
}

const std::vector<std::string>& HulvoAPIs::SlotNames() {
  static const std::vector<std::string> names = {
#define HULVO_SLOT_NAME(name, ...) #name,
      HULVO_API_SLOTS(HULVO_SLOT_NAME)
#undef HULVO_SLOT_NAME
  };
  return names;
}

}  // namespace hulvoclient
