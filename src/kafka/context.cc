/*
 * Keeps a one-way cancel flag and two task counts under one mutex; waiters with different
 * conditions share one condition variable, so changes that can release them notify all.
 */
#include "kafka/context.h"

namespace kafka {

void Context::Cancel() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return;
    // Set under the lock, or a waiter that has just tested the flag could block after the notify
    // and miss it.
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool Context::Done() const { return done_.load(std::memory_order_acquire); }

void Context::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return done_.load(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return done_.load(); });
}

void Context::AddTask() {
  std::lock_guard<std::mutex> l(mu_);
  ++tasks_;
}

void Context::TaskDone() {
  {
    std::lock_guard<std::mutex> l(mu_);
    --tasks_;
    // With two tasks, both at the stop point, one finishing leaves both counts at 1; a stale 2
    // would count a task added later as arrived.
    if (reached_ > tasks_) reached_ = tasks_;
  }
  cv_.notify_all();
}

bool Context::WaitTasks(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return tasks_ <= 0; });
}

void Context::ReachStopPoint() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++reached_;
  }
  cv_.notify_all();
}

bool Context::WaitStopPoint(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, deadline, [this] { return reached_ >= tasks_; });
}

}  // namespace kafka
