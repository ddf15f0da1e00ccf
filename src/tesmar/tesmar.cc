#include "tesmar/tesmar.h"

#include "tesmar/const.h"
#include "utils/mutex.h"

namespace tesmar {

namespace {

// The default client. It is never destroyed at exit: its tasks run until the
// process ends, unless StopDefaultClient ends them first.
struct DefaultHolder {
  utils::Mutex mu;
  std::shared_ptr<Client> client GUARDED_BY(mu);
};

DefaultHolder& Holder() {
  static auto* holder = new DefaultHolder;
  return *holder;
}

}  // namespace

std::shared_ptr<Client> DefaultClient() {
  utils::MutexLock lock(Holder().mu);
  return Holder().client;
}

bool StopDefaultClient() {
  std::shared_ptr<Client> client;
  {
    utils::MutexLock lock(Holder().mu);
    client = std::move(Holder().client);
  }
  if (!client) return true;
  // Out of the holder nobody can take a new reference: when this is the only
  // one, the destructor below runs here and joins the client's tasks.
  const bool last = client.use_count() == 1;
  client.reset();
  return last;
}

utils::Status Start(const ClientOptions& options) {
  utils::Result<Conf> conf = NewConfWithENV();
  if (conf.ok()) return StartWithConf(std::move(conf).value(), options);
  return StartWithConfFile(kConfFileName, options);
}

utils::Status StartWithConfFile(const std::string& file_name, const ClientOptions& options) {
  utils::Result<Conf> conf = NewConf(file_name);
  if (!conf.ok()) return conf.status();
  return StartWithConf(std::move(conf).value(), options);
}

utils::Status StartWithConf(Conf conf, const ClientOptions& options) {
  if (conf.TagName.empty()) conf.TagName = kDefaultTagName;
  auto client = std::make_shared<Client>(std::move(conf), options);
  std::shared_ptr<Client> previous;
  {
    utils::MutexLock lock(Holder().mu);
    previous = std::move(Holder().client);
    Holder().client = client;
  }
  previous.reset();  // a replaced client stops its tasks outside the lock
  return client->Start();
}

utils::Status unmarshalSlot(const utils::Slot& record) {
  std::shared_ptr<Client> client = DefaultClient();
  if (!client) return utils::Status::Error("configuration centre client not started");
  return client->decodeInto(record);
}

void OnConfigChange(Client::Callback callback) {
  std::shared_ptr<Client> client = DefaultClient();
  if (client) client->OnConfigChange(std::move(callback));
}

}  // namespace tesmar
