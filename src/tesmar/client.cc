#include "tesmar/client.h"

#include <nlohmann/json.hpp>

#include "tesmar/backup.h"
#include "utils/format.h"
#include "utils/thread_name.h"

namespace tesmar {

namespace {

std::unique_ptr<requester> MakeRequester(const ClientOptions& o, std::chrono::milliseconds timeout) {
  if (o.make_requester) return o.make_requester(timeout);
  return std::make_unique<httprequester>(timeout);
}

}  // namespace

Client::Client(Conf conf, ClientOptions options)
    : conf_(std::make_shared<const Conf>(std::move(conf))),
      options_(std::move(options)),
      requester_(MakeRequester(options_, options_.timing.query_timeout)) {
  if (!options_.local_ip) options_.local_ip = getLocalIP;
  longPoller_ = std::make_unique<longPoller>(conf_, options_.timing.poll_interval,
                                             MakeRequester(options_, options_.timing.poll_timeout),
                                             [this](const std::string& ns) { return handleNamespaceUpdate(ns); });
}

Client::~Client() {
  (void)Stop();  // stopping cannot fail (it only signals), and a destructor has no caller to tell
  longPoller_.reset();  // joins the watch task while the rest is still intact
  std::vector<std::pair<std::shared_ptr<ChangeQueue>, std::thread>> watchers;
  {
    utils::MutexLock lock(watchers_mu_);
    watchers.swap(watchers_);
  }
  for (auto& [queue, task] : watchers) {
    queue->Close();
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();  // the client is dropped from inside its own callback
    } else if (task.joinable()) {
      task.join();
    }
  }
}

std::string Client::backupFileName() const { return BackupFileName(conf_->AppID, conf_->Cluster); }

utils::Status Client::Start() {
  utils::Status st = preload();
  if (!st.ok()) return st;
  watching_.store(true);
  longPoller_->start();
  return utils::Status();
}

utils::Status Client::startedFromBackup() const {
  utils::MutexLock lock(start_mu_);
  return from_backup_;
}

utils::Status Client::preload() {
  utils::Status server = longPoller_->preload();
  if (server.ok()) {
    (void)dump();  // one backup for the whole load, as for every answer taken
    return utils::Status();
  }
  // The server cannot be used: the backup stands in for it. What the
  // partial load may have taken from the server goes with it, so the first
  // watched poll asks for every namespace again and catches up.
  longPoller_->reset();
  for (const auto& [ns, key] : releaseKeyRepo_.dump()) releaseKeyRepo_.remove(ns);
  const std::string file = backupFileName();
  utils::Status local = caches_.load(file);
  if (local.ok()) {
    for (const auto& [ns, keys] : caches_.dump()) {
      local = CheckNamespaceContent(ns, keys);
      if (local.ok()) continue;
      caches_.drain();
      local = local.WithMessage(utils::Sprintf("backup file %s: %s", file, local.message()));
      break;
    }
  }
  if (!local.ok()) {
    return local.WithMessage(utils::Sprintf("configuration centre %s cannot be used: %s; backup file cannot be used "
                                            "either: %s",
                                            conf_->IP, server.message(), local.message()));
  }
  utils::MutexLock lock(start_mu_);
  from_backup_ = server.WithMessage(utils::Sprintf("configuration centre %s cannot be used: %s", conf_->IP,
                                                   server.message()));
  return utils::Status();
}

utils::Status Client::decodeInto(const utils::Slot& record) const {
  return decode(caches_, record, conf_->OneNamespaceMode, conf_->TagName);
}

std::string Client::GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                                const std::string& deflt) {
  auto [value, found] = caches_.mustGetCache(ns)->get(key);
  // An empty stored value counts as missing: with key "a" set to "" and deflt "x", the answer is
  // "x".
  if (!found || value.empty()) return deflt;
  return value;
}

std::string Client::GetStringValue(const std::string& key, const std::string& deflt) {
  return GetStringValueWithNameSpace("application", key, deflt);
}

std::string Client::GetNameSpaceContent(const std::string& ns, const std::string& deflt) {
  // A namespace that is one whole document, such as a .yaml or .json one, keeps its text under the
  // key "content"; decoding reads the same key.
  return GetStringValueWithNameSpace(ns, "content", deflt);
}

std::vector<std::string> Client::GetAllKeys(const std::string& ns) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : caches_.mustGetCache(ns)->dump()) keys.push_back(k);
  return keys;
}

utils::Status Client::handleNamespaceUpdate(const std::string& ns) {
  bool refused = false;
  utils::Result<std::optional<ChangeEvent>> event = fetch(ns, &refused);
  if (!event.ok()) {
    // While loading at start, a refused answer fails the load like any other
    // failure: the backup stands in. While watching it is reported and the
    // namespace counts as handled: fetching the same release again would
    // bring the same answer.
    if (!refused || !watching_.load()) return event.status();
    if (options_.on_refused) options_.on_refused(event.status());
    return utils::Status();
  }
  if (event->has_value()) deliveryChangeEvent(std::move(**event));
  return utils::Status();
}

utils::Result<std::optional<ChangeEvent>> Client::sync(const std::string& ns) {
  bool refused = false;
  return fetch(ns, &refused);
}

utils::Result<std::optional<ChangeEvent>> Client::fetch(const std::string& ns, bool* refused) {
  std::string release_key = releaseKeyRepo_.get(ns).first;
  std::string url = utils::Sprintf("http://%s/configs/%s/%s/%s?releaseKey=%s&ip=%s", conf_->IP,
                                   QueryEscape(conf_->AppID), QueryEscape(conf_->Cluster), QueryEscape(ns),
                                   release_key, options_.local_ip());
  utils::Result<answer> got = requester_->request(url);
  if (!got.ok()) return got.status();
  if (got->oversized) {
    *refused = true;
    return got->tooLarge(utils::Sprintf("namespace %s: configuration answer", ns));
  }
  // A server that cannot serve now (5xx) fails the fetch like a lost
  // connection: the namespace's notification id stays, so the next cycle
  // fetches it again and the release is not passed over. Other statuses
  // (304, 4xx) count as handled: asking again would bring nothing new.
  utils::Status answered = got->failure(url);
  if (answered.code() == utils::Code::kUnavailable) return answered;
  if (got->body.empty()) return std::optional<ChangeEvent>();

  // An answer that cannot be read is Internal.
  nlohmann::json doc = nlohmann::json::parse(got->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return utils::Status::Internal(utils::Sprintf("cannot decode configuration of namespace %s", ns));
  }
  result r;
  auto text = [&doc](const char* member, std::string* out) {
    auto it = doc.find(member);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  bool ok = text("namespaceName", &r.NamespaceName) && text("releaseKey", &r.ReleaseKey);
  auto configs = doc.find("configurations");
  if (ok && configs != doc.end() && !configs->is_null()) {
    ok = configs->is_object();
    for (auto it = configs->begin(); ok && it != configs->end(); ++it) {
      ok = it->is_string();
      if (ok) r.Configurations[it.key()] = it->get<std::string>();
    }
  }
  if (!ok) return utils::Status::Internal(utils::Sprintf("cannot decode configuration of namespace %s", ns));
  // A document that cannot be read is refused before anything is taken: the
  // content, the release key and the backup stay as they were.
  if (utils::Status st = CheckNamespaceContent(r.NamespaceName, r.Configurations); !st.ok()) {
    *refused = true;
    return st;
  }
  return handleResult(r);
}

std::optional<ChangeEvent> Client::handleResult(const result& r) {
  std::shared_ptr<cache> c = caches_.mustGetCache(r.NamespaceName);
  KeyValues before = c->dump();
  ChangeEvent event;
  event.Namespace = r.NamespaceName;
  for (const auto& [key, old_value] : before) {
    if (r.Configurations.count(key) == 0) {
      c->remove(key);
      event.Changes[key] = makeDeleteChange(old_value);
    }
  }
  for (const auto& [key, value] : r.Configurations) {
    c->set(key, value);
    auto old = before.find(key);
    if (old == before.end()) {
      event.Changes[key] = makeAddChange(value);
    } else if (old->second != value) {
      event.Changes[key] = makeModifyChange(old->second, value);
    }
  }
  releaseKeyRepo_.set(r.NamespaceName, r.ReleaseKey);
  // A backup that cannot be written is tried again next time. While loading
  // at start it is written once the whole load has succeeded: a load that
  // fails part way falls back on the backup, which must still hold every
  // namespace.
  if (watching_.load()) (void)dump();
  if (event.Changes.empty()) return std::nullopt;
  return event;
}

utils::Status Client::dump() { return WriteBackup(backupFileName(), caches_.dump()); }

void Client::deliveryChangeEvent(ChangeEvent event) {
  // The local shared_ptr keeps the queue alive if Stop clears updateChan_ during Send. The token
  // lets Stop release a Send that waits for a receiver.
  std::shared_ptr<ChangeQueue> queue = updateChan_.load();
  if (!queue) return;  // no watcher yet: the event is dropped
  queue->Send(std::move(event), ctx_.get_token());
}

std::shared_ptr<ChangeQueue> Client::WatchUpdate() {
  std::shared_ptr<ChangeQueue> queue = updateChan_.load();
  while (!queue) {
    auto fresh = std::make_shared<ChangeQueue>();
    // When another thread installs its queue first, the failed exchange loads that one into queue,
    // so both callers share it. If Stop has cleared it meanwhile, the loop tries again.
    if (updateChan_.compare_exchange_strong(queue, fresh)) queue = fresh;
  }
  return queue;
}

void Client::OnConfigChange(Callback callback) {
  std::shared_ptr<ChangeQueue> queue = WatchUpdate();
  std::thread task([queue, callback = std::move(callback)] {
    utils::NameThisThread("config-watch");
    while (std::optional<ChangeEvent> event = queue->Receive()) callback(*event);
  });
  utils::MutexLock lock(watchers_mu_);
  watchers_.emplace_back(queue, std::move(task));
}

utils::Status Client::Stop() {
  longPoller_->stop();
  requester_->cancel();
  ctx_.request_stop();
  // The poller's task may be offering an event right now, and a cancelled
  // token withdraws it only once that task runs again: a watcher released
  // meanwhile would still take it. The queue takes it back here, so no event
  // reaches a watcher after Stop returns.
  if (std::shared_ptr<ChangeQueue> queue = updateChan_.exchange(nullptr)) queue->Withdraw();
  return utils::Status();
}

}  // namespace tesmar
