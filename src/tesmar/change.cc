/*
 * Builds change records and passes events from senders to a receiver through a single slot. Send
 * fills the slot and waits until Receive has emptied it, and Close ends the waits of both.
 */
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
  std::unique_lock lock(mu_);
  // One offer at a time: a second sender waits for the first to be taken.
  if (!cv_.wait(lock, cancel, [this] { return closed_ || !slot_.has_value(); })) return false;
  if (closed_) return false;
  slot_ = std::move(event);
  // The number of this event: after two taken events the third gets 3 and is delivered once taken_
  // reaches 3. An empty slot would not prove that, because Close empties it too.
  uint64_t mine = ++offered_;
  cv_.notify_all();
  if (cv_.wait(lock, cancel, [this, mine] { return closed_ || taken_ >= mine; })) return taken_ >= mine;
  // Cancelled: withdraw the offer unless a receiver took it meanwhile.
  if (taken_ >= mine) return true;
  slot_.reset();
  // Gives the number back; otherwise the next sender would wait for a count that its own event
  // cannot reach.
  --offered_;
  cv_.notify_all();
  return false;
}

std::optional<ChangeEvent> ChangeQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<ChangeEvent> event = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return event;
}

void ChangeQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // An event still on offer is dropped, and its sender gets false.
  slot_.reset();
  cv_.notify_all();
}

}  // namespace tesmar
