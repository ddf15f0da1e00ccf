#pragma once

// The configuration-centre client of the service, through one default client.
//
//   tesmar::StartAndUnmarshal(record);            // settings, load, decode
//   tesmar::OnConfigChange([](const tesmar::ChangeEvent& e) { ... });
//   tesmar::Unmarshal(record);                    // decode again

#include <memory>
#include <string>

#include "tesmar/change.h"
#include "tesmar/client.h"
#include "tesmar/conf.h"
#include "utils/status.h"

namespace tesmar {

// Settings from the environment; when those are incomplete, from
// "tesmar.json" in the working directory. Then StartWithConf.
utils::Status Start(const ClientOptions& options = {});

// Settings from the named file, then StartWithConf.
utils::Status StartWithConfFile(const std::string& file_name, const ClientOptions& options = {});

// Sets an empty tag name to "config", makes a new client the default one (also
// when its start then fails) and starts it.
utils::Status StartWithConf(Conf conf, const ClientOptions& options = {});

// The default client; null before the first start.
std::shared_ptr<Client> DefaultClient();

// Takes the default client away (DefaultClient() is null afterwards) and ends
// it: true when it ended here, its poller and watcher tasks joined; false
// when another holder still had it (a change callback in progress), which
// then ends it when it lets go. True when there was none.
bool StopDefaultClient();

utils::Status unmarshalSlot(const utils::Slot& record);

// Start, then decode the loaded content into the record.
template <class R>
utils::Status StartAndUnmarshal(R& record, const ClientOptions& options = {}) {
  utils::Status st = Start(options);
  if (!st.ok()) return st;
  return unmarshalSlot(utils::RecordSlot(record));
}

// Decodes the default client's content into the record.
template <class R>
utils::Status Unmarshal(R& record) {
  return unmarshalSlot(utils::RecordSlot(record));
}

// Registers the callback with the default client (see Client::OnConfigChange).
void OnConfigChange(Client::Callback callback);

}  // namespace tesmar
