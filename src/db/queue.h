#pragma once

// A process-wide queue of fire-and-forget statements, run one at a time in
// arrival order by one background worker. Outcomes are not reported and
// nothing is retried; items still waiting when the queue stops, or at
// process exit, are lost.

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "db/value.h"
#include "utils/mutex.h"

namespace db {

class Database;

struct QueueItem {
  const Database* DB = nullptr;
  std::string Query;
  Args Params;
};

class queueList {
 public:
  queueList() = default;
  ~queueList();
  queueList(const queueList&) = delete;
  queueList& operator=(const queueList&) = delete;

  // Appends the item; starts the worker with the first item.
  void Push(std::shared_ptr<QueueItem> item) EXCLUDES(mu_);
  // The next item, waiting while the list is empty (testing again at least
  // every 2 seconds); null once the queue has quit.
  std::shared_ptr<QueueItem> Pop() EXCLUDES(mu_);
  // The worker loop: runs until the queue has quit.
  void Start();
  // Signals quit: the worker finishes the statement it runs and ends; waiting
  // items are not run. A second call does nothing.
  void Stop() EXCLUDES(mu_);
  bool quited() const EXCLUDES(mu_);

 private:
  mutable utils::Mutex mu_;
  utils::CondVar cv_;
  std::deque<std::shared_ptr<QueueItem>> list_ GUARDED_BY(mu_);
  bool quited_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

// The package's queue, behind Database::Queue.
queueList& WriteQueue();

}  // namespace db
