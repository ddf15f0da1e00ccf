#pragma once

// Change events of the configuration centre and the unbuffered hand-over
// between the poller and the watcher.

#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "utils/mutex.h"

namespace tesmar {

enum ChangeType : int { ADD = 0, MODIFY = 1, DELETE = 2 };

// "ADD", "MODIFY", "DELETE"; "UNKNOW" for any other value.
std::string ChangeTypeText(int type);

struct Change {
  std::string OldValue;  // empty for ADD
  std::string NewValue;  // empty for DELETE
  tesmar::ChangeType ChangeType = ADD;
};

Change makeAddChange(const std::string& value);
Change makeModifyChange(const std::string& old_value, const std::string& new_value);
Change makeDeleteChange(const std::string& old_value);

struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;  // key -> change; never empty when delivered
};

// An unbuffered queue: Send completes only once a receiver has taken the event.
class ChangeQueue {
 public:
  // Waits until a receiver takes the event (true) or the token is cancelled
  // (false; the event is withdrawn).
  bool Send(ChangeEvent event, std::stop_token cancel) EXCLUDES(mu_);
  // Waits for the next event; none once the queue is closed.
  std::optional<ChangeEvent> Receive() EXCLUDES(mu_);
  // Wakes every waiting receiver and sender for good.
  void Close() EXCLUDES(mu_);
  // Takes back the event on offer and refuses every later one, for good; a
  // receiver keeps waiting (until Close). Once it returns, no receiver can
  // take an event that was not taken before: unlike a cancelled token, it
  // does not wait for the sender's task to run again.
  void Withdraw() EXCLUDES(mu_);

 private:
  utils::Mutex mu_;
  utils::StopCondVar cv_;
  std::optional<ChangeEvent> slot_ GUARDED_BY(mu_);  // the event on offer
  uint64_t offered_ GUARDED_BY(mu_) = 0;             // events put on offer so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;               // events taken so far
  bool closed_ GUARDED_BY(mu_) = false;
  bool withdrawn_ GUARDED_BY(mu_) = false;
};

}  // namespace tesmar
