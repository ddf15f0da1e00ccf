#pragma once

// A member's workers: a fixed number of threads taking jobs in the order they
// were given. The one submitter (the member's loop thread) waits for a free
// worker before it takes the next message from the client, which is the
// back-pressure on the client's delivery: never more jobs in flight than
// workers.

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
  WorkerPool(int workers, std::function<void(Job&)> run) : state_(std::make_shared<State>()) {
    state_->limit = workers;
    state_->run = std::move(run);
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([s = state_] { s->Work(); });
    }
  }
  ~WorkerPool() { Shutdown(true); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits until a worker is free or the time is up; true when one is free.
  bool WaitSlot(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(state_->mu);
    return state_->cv_free.wait_for(l, timeout, [this] { return state_->in_flight < state_->limit; });
  }

  // Hands a job to the workers; call after WaitSlot said a worker is free.
  void Submit(Job job) {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      ++state_->in_flight;
      state_->jobs.push_back(std::move(job));
    }
    state_->cv_jobs.notify_one();
  }

  // Waits until no job is in flight or the deadline passes; true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(state_->mu);
    return state_->cv_free.wait_until(l, deadline, [this] { return state_->in_flight == 0; });
  }

  int InFlight() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->in_flight;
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
    std::condition_variable cv_jobs;
    std::condition_variable cv_free;
    std::deque<Job> jobs;
    int limit = 0;
    int in_flight = 0;
    bool stopping = false;
    std::function<void(Job&)> run;

    void Work() {
      for (;;) {
        std::unique_lock<std::mutex> l(mu);
        cv_jobs.wait(l, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        l.unlock();
        run(job);
        l.lock();
        --in_flight;
        l.unlock();
        cv_free.notify_all();
      }
    }
  };

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace kafka
