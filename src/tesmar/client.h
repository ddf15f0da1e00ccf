#pragma once

// One connection to the configuration service: loads the namespaces at start,
// keeps them current through the long poller, keeps the local backup file and
// hands change events to the watcher.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tesmar/cache.h"
#include "tesmar/change.h"
#include "tesmar/common.h"
#include "tesmar/conf.h"
#include "tesmar/const.h"
#include "tesmar/decode.h"
#include "tesmar/poller.h"
#include "tesmar/request.h"
#include "utils/fields.h"
#include "utils/mutex.h"
#include "utils/status.h"

namespace tesmar {

// What a client works with besides its settings. The service runs with the
// defaults; tests shorten the time limits and replace the local address.
struct ClientOptions {
  Timing timing;
  std::function<std::string()> local_ip = getLocalIP;
  // Hears of every configuration answer refused while the client watches (a
  // document that does not parse or is over a limit, an answer over
  // kMaxAnswerBytes), with the invalid-argument error that says why. Runs on
  // the poller's task. A refused answer leaves the namespace's content, its
  // release key and the backup file as they were; the namespace counts as
  // handled, so it is fetched again only once the centre publishes anew.
  std::function<void(const utils::Status&)> on_refused;
  // Makes the client's two requesters (the fetches', the long poll's), each
  // with its time-out; null: libcurl (httprequester). For tests and fuzzing
  // that answer without a server.
  std::function<std::unique_ptr<requester>(std::chrono::milliseconds timeout)> make_requester;
};

class Client {
 public:
  using Callback = std::function<void(const ChangeEvent&)>;

  // Builds the client; contacts nothing.
  explicit Client(Conf conf, ClientOptions options = {});
  // Stops the poller and ends the watcher tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads every namespace (from the server, else from the backup file), then
  // starts the long poller. On failure nothing is started, and the error
  // names the centre's address, why it could not be used and why the backup
  // could not be read. An answer that would be refused while watching fails
  // the load from the server here; so does a backup file holding a document
  // that would be refused.
  utils::Status Start();
  // Why the server could not be used when Start loaded the backup file
  // instead; ok when it loaded from the server (or has not started).
  utils::Status startedFromBackup() const;

  // Decodes the namespaces into the record, by the settings' one-namespace
  // mode and tag name.
  template <class R>
  utils::Status Unmarshal(R& record) const {
    return decodeInto(utils::RecordSlot(record));
  }
  utils::Status decodeInto(const utils::Slot& record) const;

  std::string GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                          const std::string& deflt);
  std::string GetStringValue(const std::string& key, const std::string& deflt);
  std::string GetNameSpaceContent(const std::string& ns, const std::string& deflt);
  std::vector<std::string> GetAllKeys(const std::string& ns);

  // The client's change queue, created (unbuffered) on first use.
  std::shared_ptr<ChangeQueue> WatchUpdate();
  // Starts a watcher task that runs the callback for every change event, one
  // at a time, and returns at once.
  void OnConfigChange(Callback callback);
  // Stops the poller, takes back an event on offer in the hand-over and drops
  // the queue: no event reaches a watcher after it returns (one taken before
  // may still be running), later events are dropped. Always succeeds.
  utils::Status Stop();

  const Conf& conf() const { return *conf_; }
  std::string backupFileName() const;

  // The steps of a synchronisation, callable on their own.
  utils::Status handleNamespaceUpdate(const std::string& ns);
  utils::Result<std::optional<ChangeEvent>> sync(const std::string& ns);
  struct result {
    std::string NamespaceName;
    KeyValues Configurations;
    std::string ReleaseKey;
  };
  std::optional<ChangeEvent> handleResult(const result& r);
  void deliveryChangeEvent(ChangeEvent event);

 private:
  utils::Status preload();
  utils::Status dump();
  // sync, telling in *refused whether a failure refuses the answer itself
  // (see ClientOptions::on_refused).
  utils::Result<std::optional<ChangeEvent>> fetch(const std::string& ns, bool* refused);

  std::shared_ptr<const Conf> conf_;
  ClientOptions options_;
  std::atomic<std::shared_ptr<ChangeQueue>> updateChan_;
  namespaceCache caches_;
  cache releaseKeyRepo_;
  std::unique_ptr<requester> requester_;
  std::unique_ptr<poller> longPoller_;
  std::stop_source ctx_;
  // Set once the load at start is over: from then on a refused answer is
  // reported and passed over instead of failing the load.
  std::atomic<bool> watching_{false};
  mutable utils::Mutex start_mu_;
  utils::Status from_backup_ GUARDED_BY(start_mu_);

  utils::Mutex watchers_mu_;
  std::vector<std::pair<std::shared_ptr<ChangeQueue>, std::thread>> watchers_ GUARDED_BY(watchers_mu_);
};

}  // namespace tesmar
