#pragma once

// A cancellable context: the one stop path of the service. Whoever holds it can
// watch it; only the owner of the stop (the signal watch) cancels it.
//
// Besides the cancellation it counts the tasks that have to finish their own
// stop work after the cancel (a group member commits its offsets and leaves the
// group), so that the owner can wait for them before the process ends.

#include <atomic>
#include <chrono>
#include <memory>

#include "utils/mutex.h"

namespace kafka {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context; every waiter wakes. Later calls do nothing.
  void Cancel();
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time is up; true when it has ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // A task that must finish its stop work registers itself while running.
  void AddTask();
  void TaskDone();
  // Blocks until every registered task is done or the time is up; true when
  // all are done.
  bool WaitTasks(std::chrono::nanoseconds d) const;

  // A meeting point of the registered tasks' stop work: each task calls
  // ReachStopPoint once before TaskDone, and WaitStopPoint blocks until every
  // task still registered has reached it (or the deadline passes). Group
  // members commit before it and leave the group after it, so that one
  // member's leaving never makes the group refuse another member's commit.
  void ReachStopPoint();
  bool WaitStopPoint(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable utils::Mutex mu_;
  mutable utils::CondVar cv_;
  std::atomic<bool> done_{false};  // written under mu_, read without it
  int tasks_ GUARDED_BY(mu_) = 0;
  int reached_ GUARDED_BY(mu_) = 0;  // tasks still registered that reached the stop point
};

using ContextPtr = std::shared_ptr<Context>;

inline ContextPtr NewContext() { return std::make_shared<Context>(); }

}  // namespace kafka
