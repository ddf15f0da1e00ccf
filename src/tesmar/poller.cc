#include "tesmar/poller.h"

#include <nlohmann/json.hpp>

#include "tesmar/const.h"
#include "utils/format.h"
#include "utils/thread_name.h"

namespace tesmar {

longPoller::longPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
                       std::unique_ptr<requester> req, Handler handler)
    : conf_(std::move(conf)), pollerInterval_(interval), requester_(std::move(req)), handler_(std::move(handler)) {
  for (const std::string& ns : conf_->NameSpaceNames) notifications_.setNotificationID(ns, defaultNotificationID);
}

longPoller::~longPoller() {
  stop();
  // Stopped: start makes no task any more.
  std::jthread task;
  {
    utils::MutexLock lock(mu_);
    task = std::move(task_);
  }
  if (!task.joinable()) return;
  // The last reference may go from the watch task itself (through the
  // client); the task then ends on its own once the cycle returns.
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();
  } else {
    task.join();
  }
}

utils::Status longPoller::preload() { return pumpUpdates(); }

void longPoller::reset() {
  notifications_.clear();
  for (const std::string& ns : conf_->NameSpaceNames) notifications_.setNotificationID(ns, defaultNotificationID);
}

void longPoller::start() {
  utils::MutexLock lock(mu_);
  if (stopped_ || task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) {
    utils::NameThisThread("config-poll");
    watchUpdates(st);
  });
}

void longPoller::stop() {
  {
    utils::MutexLock lock(mu_);
    stopped_ = true;
    task_.request_stop();
  }
  requester_->cancel();  // ends a poll in flight
}

void longPoller::watchUpdates(std::stop_token stop) {
  while (true) {
    {
      utils::MutexLock lock(mu_);
      // Waits out the pause; a stop request ends the wait and the loop.
      cv_.WaitFor(mu_, stop, pollerInterval_, [] { return false; });
      if (stop.stop_requested()) return;
    }
    (void)pumpUpdates();  // errors only mean the next cycle tries again
  }
}

utils::Status longPoller::pumpUpdates() {
  std::string url = utils::Sprintf("http://%s/notifications/v2?appId=%s&cluster=%s&notifications=%s", conf_->IP,
                                   QueryEscape(conf_->AppID), QueryEscape(conf_->Cluster),
                                   QueryEscape(notifications_.toString()));
  utils::Result<answer> got = requester_->request(url);
  if (!got.ok()) return got.status();
  if (got->oversized) return got->tooLarge("notification answer");
  // Any status but 200, an error status included, ends the cycle quietly
  // with nothing done; the next poll asks again.
  if (got->body.empty()) return utils::Status();

  // An answer that cannot be read is Internal.
  nlohmann::json list = nlohmann::json::parse(got->body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return utils::Status::Internal("cannot decode notifications: not a JSON array of notifications");
  }
  std::vector<notification> received;
  for (const auto& item : list) {
    if (item.is_null()) continue;
    if (!item.is_object()) return utils::Status::Internal("cannot decode notifications: entry is not an object");
    notification n;
    auto name = item.find("namespaceName");
    if (name != item.end() && !name->is_null()) {
      if (!name->is_string()) return utils::Status::Internal("cannot decode notifications: namespaceName is not text");
      n.NamespaceName = name->get<std::string>();
    }
    auto id = item.find("notificationId");
    if (id != item.end() && !id->is_null()) {
      if (!id->is_number_integer()) {
        return utils::Status::Internal("cannot decode notifications: notificationId is not an integer");
      }
      n.NotificationID = id->get<int64_t>();
    }
    received.push_back(std::move(n));
  }

  utils::Status last;
  for (const notification& n : received) {
    utils::Status st = handler_(n.NamespaceName);
    if (!st.ok()) {
      last = st;
      continue;
    }
    notifications_.setNotificationID(n.NamespaceName, n.NotificationID);
  }
  return last;
}

}  // namespace tesmar
