#pragma once

// A member's workers and its ordered lanes.
//
// Every message the member's loop thread takes goes to the end of a lane: the
// lane of its key within its partition, or, for a message without a key, the
// partition's own lane. A lane runs one message at a time, in the order given:
// messages of one key within a partition are handled one after another in
// offset order, messages of different lanes run side by side on the
// `workers` threads, never more at once.
//
// A lane is ready when it holds a message and none of its messages is running
// or waiting for a retry; the ready lanes form one queue in the order they
// became ready. A free worker takes the head of the first ready lane, so no
// worker ever waits on a busy lane, and a lane's next message starts only
// after its predecessor is done. A message whose run asks to be tried again
// goes back to the head of its lane, which is parked until the message's
// back-off has passed: the lane holds no worker meanwhile, and the workers
// take other lanes' work. Lanes with nothing queued that are neither running
// nor parked are dropped, so the lanes cost memory only for the messages
// taken.
//
// All of it is under one lock, taken by the loop thread once per message
// handed over and by a worker once per message started and finished. The
// submitter (the loop thread) may take messages of a lane back (a revoke, a
// stop); a running message is never taken back, it ends as it ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kafka/message.h"
#include "kafka/partition_mark.h"

namespace kafka {

// A message taken from the client, with the mark of its partition.
struct Job {
  Message message;
  PartitionRef mark;
  // Earlier runs of this message that asked to be tried again.
  int attempts = 0;
  // Whether it still counts in its partition's buffered messages.
  bool buffered = false;
};

class LanePool {
 public:
  enum class Outcome { kDone, kRetry };
  struct Hooks {
    // Runs a job on a worker thread: kDone when the message is done with,
    // kRetry to have it run again after its back-off.
    std::function<Outcome(Job&)> run;
    // Gets every job that leaves without being done: taken back, or not
    // started or retried because its partition is revoking or the pool is
    // closed. Called without the lock, on any thread.
    std::function<void(Job&)> dropped;
    // The pause before run number attempts+1 of a message.
    std::function<std::chrono::milliseconds(int attempts)> backoff;
    // Called (on a worker thread, without the lock) when a worker starts a
    // message of a paused partition whose buffered messages fell to
    // `resume_at`: the loop thread may resume it.
    std::function<void()> room;
    int resume_at = 0;
  };

  LanePool(int workers, Hooks hooks) : state_(std::make_shared<State>()) {
    state_->hooks = std::move(hooks);
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([s = state_] { s->Work(); });
  }
  ~LanePool() { Shutdown(true); }
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  // Puts the job at the end of its lane; it counts in its partition's
  // buffered messages until it starts. Loop thread only.
  void Submit(Job job) {
    LaneKey key{job.mark.get(), job.message.Key.empty()
                                    ? std::string()
                                    : std::string(job.message.Key.begin(), job.message.Key.end()),
                !job.message.Key.empty()};
    job.mark->buffered.fetch_add(1, std::memory_order_relaxed);
    job.mark->buffered_bytes.fetch_add(static_cast<int64_t>(job.message.Value.size()), std::memory_order_relaxed);
    job.buffered = true;
    bool wake = false;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      auto [it, fresh] = state_->lanes.try_emplace(std::move(key));
      Lane& lane = it->second;
      lane.queue.push_back(std::move(job));
      ++state_->queued;
      if (fresh) {
        lane.key = &it->first;
        lane.state = Lane::kReady;
        state_->ready.push_back(&lane);
        wake = state_->sleeping > 0;
      }
    }
    if (wake) state_->cv_work.notify_one();
  }

  // Takes back every job not running whose partition `which` selects (queued
  // or parked); their lanes keep only a running message, if any. The taken
  // jobs go to Hooks::dropped before this returns.
  void TakeBack(const std::function<bool(const PartitionMark&)>& which) {
    std::vector<Job> out;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      auto& s = *state_;
      std::erase_if(s.ready, [&](Lane* lane) { return which(*lane->key->mark); });
      for (auto it = s.lanes.begin(); it != s.lanes.end();) {
        Lane& lane = it->second;
        if (!which(*lane.key->mark)) {
          ++it;
          continue;
        }
        for (auto& j : lane.queue) out.push_back(std::move(j));
        s.queued -= static_cast<int>(lane.queue.size());
        lane.queue.clear();
        if (lane.state == Lane::kParked) s.parked.erase(lane.due);
        if (lane.state == Lane::kRunning) {
          ++it;  // dropped once its message is done
        } else {
          it = s.lanes.erase(it);
        }
      }
    }
    for (auto& j : out) {
      State::Unbuffer(j);
      state_->hooks.dropped(j);
    }
  }

  // No job starts or is parked for a retry any more: what is not running is
  // dropped. Call TakeBack afterwards for the jobs already waiting.
  void Close() {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->closed = true;
  }

  // Waits until no job is running and none is ready, or the deadline passes;
  // true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(state_->mu);
    ++state_->idle_waiters;
    bool idle = state_->cv_idle.wait_until(l, deadline, [this] { return state_->running == 0 && state_->ready.empty(); });
    --state_->idle_waiters;
    return idle;
  }

  // Jobs running now.
  int Running() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->running;
  }
  // Jobs taken and not done: running, queued in lanes or parked.
  int InFlight() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->running + state_->queued;
  }
  // Lanes that exist now (for tests: they are dropped when empty).
  size_t Lanes() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->lanes.size();
  }

  // Ends the workers once nothing is ready. With join false the threads are
  // left to finish on their own (a handler that hangs past the stop time).
  void Shutdown(bool join) {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->stopping = true;
    }
    state_->cv_work.notify_all();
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
  struct LaneKey {
    const PartitionMark* mark;
    std::string key;
    bool keyed;
    bool operator==(const LaneKey&) const = default;
  };
  struct LaneKeyHash {
    size_t operator()(const LaneKey& k) const {
      size_t h = std::hash<std::string>{}(k.key);
      return h ^ (std::hash<const void*>{}(k.mark) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)) ^ k.keyed;
    }
  };
  using Clock = std::chrono::steady_clock;
  struct Lane {
    enum State { kReady, kRunning, kParked };
    const LaneKey* key = nullptr;
    std::deque<Job> queue;  // the head is the next to run (a parked one included)
    State state = kReady;
    std::multimap<Clock::time_point, Lane*>::iterator due;  // kParked
  };

  // Shared with the threads so that detached ones never outlive what they use.
  struct State {
    std::mutex mu;
    std::condition_variable cv_work;  // workers wait here for a ready lane or a due retry
    std::condition_variable cv_idle;  // WaitIdle waits here
    std::unordered_map<LaneKey, Lane, LaneKeyHash> lanes;
    std::deque<Lane*> ready;
    std::multimap<Clock::time_point, Lane*> parked;  // by the end of their back-off
    Hooks hooks;
    int queued = 0;   // jobs in lanes (parked ones included)
    int running = 0;
    int sleeping = 0;
    int idle_waiters = 0;
    bool closed = false;
    bool stopping = false;

    // Takes a job out of its partition's buffered count; the count left, or
    // -1 when the job no longer counted.
    static int Unbuffer(Job& job) {
      if (!job.buffered) return -1;
      job.buffered = false;
      job.mark->buffered_bytes.fetch_sub(static_cast<int64_t>(job.message.Value.size()), std::memory_order_relaxed);
      return job.mark->buffered.fetch_sub(1, std::memory_order_relaxed) - 1;
    }

    // The lane's message is done with (or dropped): the lane is ready again
    // or dropped.
    void Release(Lane* lane) {
      if (lane->queue.empty()) {
        lanes.erase(*lane->key);
      } else {
        lane->state = Lane::kReady;
        ready.push_back(lane);
      }
    }

    void Work() {
      std::unique_lock<std::mutex> l(mu);
      for (;;) {
        // Parked lanes whose back-off has passed are ready again.
        for (auto now = Clock::now(); !parked.empty() && parked.begin()->first <= now;) {
          Lane* lane = parked.begin()->second;
          parked.erase(parked.begin());
          lane->state = Lane::kReady;
          ready.push_back(lane);
        }
        if (ready.empty()) {
          if (stopping) return;
          ++sleeping;
          if (parked.empty()) {
            cv_work.wait(l);
          } else {
            // A copy: the entry may be taken back while this thread waits.
            const Clock::time_point due = parked.begin()->first;
            cv_work.wait_until(l, due);
          }
          --sleeping;
          continue;
        }
        Lane* lane = ready.front();
        ready.pop_front();
        Job job = std::move(lane->queue.front());
        lane->queue.pop_front();
        --queued;
        const int left = Unbuffer(job);
        const bool room = left >= 0 && left <= hooks.resume_at && job.mark->paused.load(std::memory_order_relaxed);
        if (closed || job.mark->Revoking()) {
          // Taken while the partition is given up or the member stops:
          // passed over, for the next reader of the partition.
          Release(lane);
          l.unlock();
          hooks.dropped(job);
          l.lock();
          notifyIdle();
          continue;
        }
        lane->state = Lane::kRunning;
        ++running;
        l.unlock();
        if (room && hooks.room) hooks.room();
        Outcome o = hooks.run(job);
        l.lock();
        --running;
        if (o == Outcome::kRetry) ++job.attempts;
        if (o == Outcome::kRetry && !closed && !job.mark->Revoking()) {
          const auto due = Clock::now() + hooks.backoff(job.attempts);
          const bool earliest = parked.empty() || due < parked.begin()->first;
          lane->queue.push_front(std::move(job));
          ++queued;
          lane->state = Lane::kParked;
          lane->due = parked.emplace(due, lane);
          // Sleepers wait for an older end of back-off, or for nothing.
          if (earliest && sleeping > 0) cv_work.notify_one();
        } else if (o == Outcome::kRetry) {
          // A revoke or a stop ends the wait before it began.
          Release(lane);
          l.unlock();
          hooks.dropped(job);
          { Job gone = std::move(job); }
          l.lock();
        } else {
          Release(lane);
          l.unlock();
          { Job gone = std::move(job); }  // let go of outside the lock
          l.lock();
        }
        notifyIdle();
      }
    }

    void notifyIdle() {
      if (idle_waiters > 0 && running == 0 && ready.empty()) cv_idle.notify_all();
    }
  };

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace kafka
