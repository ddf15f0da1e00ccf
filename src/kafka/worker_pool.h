#pragma once

// A member's workers: a fixed number of threads taking jobs in the order they
// were given, so never more handlers running than workers.
//
// The one submitter (the member's loop thread) keeps a short backlog of jobs
// ready beside the running ones: a worker that finishes takes its next job at
// once, under the one lock it takes anyway, instead of waiting for the loop
// thread to wake up, poll the client and hand a message over (two thread
// wake-ups in series per message, which left the workers idle a good part of
// the time). The loop thread is woken only when the backlog has run half
// down, and then tops it up with a batch. The bounded backlog is still the
// back-pressure on the client's delivery: the loop takes no message from the
// client while the workers and the backlog are full.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kafka {

template <class Job>
class WorkerPool {
 public:
  // `backlog`: how many jobs may wait for a worker beyond the running ones.
  WorkerPool(int workers, int backlog, std::function<void(Job&)> run) : state_(std::make_shared<State>()) {
    state_->capacity = workers + std::max(0, backlog);
    // Wake the submitter when half the backlog is gone; with no backlog, as
    // soon as a worker is free.
    state_->low_water = workers + std::max(0, backlog) / 2;
    if (state_->low_water >= state_->capacity) state_->low_water = state_->capacity - 1;
    state_->run = std::move(run);
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([s = state_] { s->Work(); });
    }
  }
  ~WorkerPool() { Shutdown(true); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // How many jobs may be submitted now. Returns at once when the backlog is
  // below half, otherwise waits until it is or the time is up (then 0 when
  // the pool is still full).
  int WaitRoom(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(state_->mu);
    state_->cv_room.wait_for(l, timeout, [this] { return state_->taken <= state_->low_water; });
    return state_->capacity - state_->taken;
  }

  // Hands a job to the workers; call while WaitRoom allows it.
  void Submit(Job job) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->jobs.push_back(std::move(job));
      ++state_->taken;
      // While the backlog holds jobs no worker sleeps, and this costs no
      // wake-up.
      wake = state_->sleeping > 0;
    }
    if (wake) state_->cv_jobs.notify_one();
  }

  // Waits until no job is running or waiting, or the deadline passes; true
  // when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(state_->mu);
    ++state_->idle_waiters;
    bool idle = state_->cv_room.wait_until(l, deadline, [this] { return state_->taken == 0; });
    --state_->idle_waiters;
    return idle;
  }

  // Jobs running or waiting for a worker.
  int InFlight() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->taken;
  }

  // Ends the workers once their queue is empty. With join false the threads
  // are left to finish on their own (a handler that hangs past the stop time).
  void Shutdown(bool join) {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->stopping = true;
    }
    state_->cv_jobs.notify_all();
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (join) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
  }

 private:
  // Shared with the threads so that detached ones never outlive what they use.
  struct State {
    std::mutex mu;
    std::condition_variable cv_jobs;  // workers wait here for a job
    std::condition_variable cv_room;  // the submitter waits here for room or idleness
    std::deque<Job> jobs;
    int capacity = 0;
    int low_water = 0;
    int taken = 0;  // jobs running or waiting
    int sleeping = 0;  // workers waiting for a job
    int idle_waiters = 0;
    bool stopping = false;
    std::function<void(Job&)> run;

    void Work() {
      std::unique_lock<std::mutex> l(mu);
      for (;;) {
        if (jobs.empty()) {
          if (stopping) return;
          ++sleeping;
          cv_jobs.wait(l, [this] { return stopping || !jobs.empty(); });
          --sleeping;
          continue;
        }
        {
          Job job = std::move(jobs.front());
          jobs.pop_front();
          l.unlock();
          run(job);
        }  // the job is let go of outside the lock
        l.lock();
        --taken;
        // Only the crossings the submitter waits for are worth a wake-up.
        if (taken == low_water || (taken == 0 && idle_waiters > 0)) cv_room.notify_all();
      }
    }
  };

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace kafka
