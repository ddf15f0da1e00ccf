#pragma once

// Notification ids per namespace, as exchanged with the notification poll.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "utils/mutex.h"

namespace tesmar {

struct notification {
  std::string NamespaceName;  // "namespaceName", left out when empty
  int64_t NotificationID = 0;  // "notificationId", left out when 0
};

// Namespace name -> latest notification id; safe for any task.
class notificatonRepo {
 public:
  void setNotificationID(const std::string& ns, int64_t id);
  std::optional<int64_t> getNotificationID(const std::string& ns) const;
  // Forgets every namespace.
  void clear();
  // All entries as a JSON array of notification objects, without blanks;
  // empty text when rendering fails.
  std::string toString() const;

 private:
  mutable utils::Mutex mu_;
  std::map<std::string, int64_t> ids_ GUARDED_BY(mu_);
};

}  // namespace tesmar
