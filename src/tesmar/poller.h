#pragma once

// The notification long poller: asks the configuration service which
// namespaces changed since the last known notification ids and hands each
// changed namespace to the client's update handler.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "tesmar/conf.h"
#include "tesmar/notification.h"
#include "tesmar/request.h"
#include "utils/mutex.h"
#include "utils/status.h"

namespace tesmar {

class poller {
 public:
  virtual ~poller() = default;
  // One poll cycle now, on the calling task.
  virtual utils::Status preload() = 0;
  // Every configured namespace back to defaultNotificationID, as at
  // creation: the next poll asks for all of them again.
  virtual void reset() = 0;
  // The watch loop on a task of its own; returns at once.
  virtual void start() = 0;
  // Ends the watch loop and a poll in flight; returns at once. The task is
  // joined when the poller is destroyed.
  virtual void stop() = 0;
};

class longPoller : public poller {
 public:
  using Handler = std::function<utils::Status(const std::string& ns)>;

  // Every configured namespace starts at defaultNotificationID.
  longPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
             std::unique_ptr<requester> requester, Handler handler);
  ~longPoller() override;

  utils::Status preload() override;
  void reset() override;
  void start() override;
  void stop() override;

  const notificatonRepo& notifications() const { return notifications_; }

 private:
  // One poll cycle: the notification poll, then the handler for each
  // namespace reported. A namespace whose handler fails keeps its old id, so
  // the next poll reports it again.
  utils::Status pumpUpdates();
  void watchUpdates(std::stop_token stop);

  std::shared_ptr<const Conf> conf_;
  std::chrono::milliseconds pollerInterval_;
  std::unique_ptr<requester> requester_;
  notificatonRepo notifications_;
  Handler handler_;

  utils::Mutex mu_;
  utils::StopCondVar cv_;
  std::jthread task_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace tesmar
