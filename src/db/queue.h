#pragma once

// A process-wide queue of fire-and-forget statements, run one at a time in
// arrival order by one background worker. Outcomes are not reported and
// nothing is retried; items still waiting when the queue stops, or at
// process exit, are lost.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/value.h"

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
  void Push(std::shared_ptr<QueueItem> item);
  // The next item, waiting while the list is empty (testing again at least
  // every 2 seconds); null once the queue has quit.
  std::shared_ptr<QueueItem> Pop();
  // The worker loop: runs until the queue has quit.
  void Start();
  // Signals quit: the worker finishes the statement it runs and ends; waiting
  // items are not run. A second call does nothing.
  void Stop();
  bool quited() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<QueueItem>> list_;
  bool quited_ = false;
  bool started_ = false;
  std::thread worker_;
};

// The package's queue, behind Database::Queue.
queueList& WriteQueue();

}  // namespace db
