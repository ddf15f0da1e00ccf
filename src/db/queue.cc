#include "db/queue.h"

#include <chrono>

#include "db/database.h"
#include "utils/thread_name.h"

namespace db {

queueList::~queueList() {
  Stop();
  // Stopped: no Push starts the worker any more.
  std::thread worker;
  {
    utils::MutexLock lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void queueList::Push(std::shared_ptr<QueueItem> item) {
  utils::MutexLock lock(mu_);
  if (quited_) return;
  list_.push_back(std::move(item));
  // The worker thread exists only once there is something to run.
  if (!started_) {
    started_ = true;
    worker_ = std::thread([this] {
      utils::NameThisThread("db-queue");
      Start();
    });
  }
  cv_.NotifyOne();
}

std::shared_ptr<QueueItem> queueList::Pop() {
  utils::MutexLock lock(mu_);
  while (list_.empty() && !quited_) cv_.WaitFor(mu_, std::chrono::seconds(2));
  if (quited_) return nullptr;
  auto item = std::move(list_.front());
  list_.pop_front();
  return item;
}

void queueList::Start() {
  while (auto item = Pop()) {
    // Queued statements are fire and forget (Database::Queue): nobody waits
    // for the outcome, and the statement observer has already seen it.
    if (item->DB != nullptr) (void)item->DB->Exec(item->Query, item->Params);
  }
}

void queueList::Stop() {
  utils::MutexLock lock(mu_);
  if (quited_) return;
  quited_ = true;
  cv_.NotifyAll();
}

bool queueList::quited() const {
  utils::MutexLock lock(mu_);
  return quited_;
}

queueList& WriteQueue() {
  // Never destroyed: the worker may still run while static objects go away.
  static auto* q = new queueList();
  return *q;
}

}  // namespace db
