#include "tesmar/change.h"

namespace tesmar {

std::string ChangeTypeText(int type) {
  switch (type) {
    case ADD: return "ADD";
    case MODIFY: return "MODIFY";
    case DELETE: return "DELETE";
    default: return "UNKNOW";
  }
}

Change makeAddChange(const std::string& value) { return Change{"", value, ADD}; }
Change makeModifyChange(const std::string& old_value, const std::string& new_value) {
  return Change{old_value, new_value, MODIFY};
}
Change makeDeleteChange(const std::string& old_value) { return Change{old_value, "", DELETE}; }

bool ChangeQueue::Send(ChangeEvent event, std::stop_token cancel) {
  utils::MutexLock lock(mu_);
  auto ended = [this]() REQUIRES(mu_) { return closed_ || withdrawn_; };
  // One offer at a time: a second sender waits for the first to be taken.
  if (!cv_.Wait(mu_, cancel, [&]() REQUIRES(mu_) { return ended() || !slot_.has_value(); })) return false;
  // A token cancelled before the wait began ends it at once, as true.
  if (ended() || cancel.stop_requested()) return false;
  slot_ = std::move(event);
  uint64_t mine = ++offered_;
  cv_.NotifyAll();
  cv_.Wait(mu_, cancel, [&]() REQUIRES(mu_) { return ended() || taken_ >= mine; });
  if (taken_ >= mine) return true;
  // Cancelled: withdraw the offer (Close and Withdraw have done so already).
  if (!ended()) {
    slot_.reset();
    --offered_;
    cv_.NotifyAll();
  }
  return false;
}

std::optional<ChangeEvent> ChangeQueue::Receive() {
  utils::MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<ChangeEvent> event = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.NotifyAll();
  return event;
}

void ChangeQueue::Close() {
  utils::MutexLock lock(mu_);
  closed_ = true;
  slot_.reset();
  cv_.NotifyAll();
}

void ChangeQueue::Withdraw() {
  utils::MutexLock lock(mu_);
  withdrawn_ = true;
  slot_.reset();
  cv_.NotifyAll();
}

}  // namespace tesmar
