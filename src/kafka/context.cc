/*
 * One mutex and one condition variable serve the cancel flag and both task counters, so Cancel,
 * TaskDone and ReachStopPoint wake every waiter and each rechecks its own condition.
 */
#include "kafka/context.h"

namespace kafka {

void Context::Cancel() {
  {
    utils::MutexLock l(mu_);
    if (done_) return;
    // Stored under mu_ so that no waiter can read false and then miss the notify before it sleeps.
    done_.store(true, std::memory_order_release);
  }
  cv_.NotifyAll();
}

bool Context::Done() const { return done_.load(std::memory_order_acquire); }

void Context::Wait() const {
  utils::MutexLock l(mu_);
  cv_.Wait(mu_, [this] { return done_.load(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  utils::MutexLock l(mu_);
  return cv_.WaitFor(mu_, d, [this] { return done_.load(); });
}

void Context::AddTask() {
  utils::MutexLock l(mu_);
  ++tasks_;
}

void Context::TaskDone() {
  {
    utils::MutexLock l(mu_);
    --tasks_;
    // Two tasks, both at the stop point: the first to finish leaves 1 and 1, so WaitStopPoint
    // still waits for a task added later.
    if (reached_ > tasks_) reached_ = tasks_;
  }
  cv_.NotifyAll();
}

bool Context::WaitTasks(std::chrono::nanoseconds d) const {
  utils::MutexLock l(mu_);
  return cv_.WaitFor(mu_, d, [this]() REQUIRES(mu_) { return tasks_ <= 0; });
}

void Context::ReachStopPoint() {
  {
    utils::MutexLock l(mu_);
    ++reached_;
  }
  cv_.NotifyAll();
}

bool Context::WaitStopPoint(std::chrono::steady_clock::time_point deadline) const {
  utils::MutexLock l(mu_);
  return cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return reached_ >= tasks_; });
}

}  // namespace kafka
