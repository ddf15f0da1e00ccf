/*
 * Holds the latest notification id of each namespace behind one mutex and renders them as the JSON
 * text that longPoller::pumpUpdates escapes into its poll URL.
 */
#include "tesmar/notification.h"

#include <nlohmann/json.hpp>

namespace tesmar {

void notificatonRepo::setNotificationID(const std::string& ns, int64_t id) {
  utils::MutexLock lock(mu_);
  ids_[ns] = id;
}

std::optional<int64_t> notificatonRepo::getNotificationID(const std::string& ns) const {
  utils::MutexLock lock(mu_);
  auto it = ids_.find(ns);
  // Absence stays distinct from a stored 0 or -1.
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void notificatonRepo::clear() {
  utils::MutexLock lock(mu_);
  ids_.clear();
}

std::string notificatonRepo::toString() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    // The lock covers only the copying into list; rendering runs after it is released.
    utils::MutexLock lock(mu_);
    for (const auto& [ns, id] : ids_) {
      nlohmann::ordered_json one = nlohmann::ordered_json::object();
      if (!ns.empty()) one["namespaceName"] = ns;
      // The starting id -1 is not 0, so it is written:
      // [{"namespaceName":"app","notificationId":-1}].
      if (id != 0) one["notificationId"] = id;
      list.push_back(std::move(one));
    }
  }
  try {
    // Invalid UTF-8 in a name would fail strict rendering; it is replaced instead.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::string();
  }
}

}  // namespace tesmar
