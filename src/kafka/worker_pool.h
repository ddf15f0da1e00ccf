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
// All of it is under one lock, taken by the loop thread once per batch of
// messages handed over (twice when the batch makes lanes, which are built
// between the two) and by a worker once per message: finishing one and
// starting the next ready one; what a finished message lets go of (its
// buffers, a dropped lane) is freed outside the lock. A sleeping worker is woken only when the ready lanes outgrow the
// workers awake and free to take them, so a busy member hands messages over
// without a wake-up each. The
// submitter (the loop thread) may take messages of a lane back (a revoke, a
// stop); a running message is never taken back, it ends as it ends.

#include <algorithm>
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
    state_->workers = workers;
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([s = state_] { s->Work(); });
  }
  ~LanePool() { Shutdown(true); }
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  // Puts the job at the end of its lane; it counts in its partition's
  // buffered messages until it starts. Loop thread only.
  void Submit(Job job) {
    std::vector<Job> one;
    one.push_back(std::move(job));
    Submit(one);
  }

  // The same for each job of `jobs`, in order, under one lock; the jobs are
  // moved out. A sleeping worker is woken only for the lanes that became
  // ready beyond what the workers awake and free (or already being woken)
  // take: one that finishes a message takes the next ready lane itself.
  void Submit(std::vector<Job>& jobs) {
    if (jobs.empty()) return;
    std::vector<LaneKey> keys;
    keys.reserve(jobs.size());
    for (Job& job : jobs) {
      keys.push_back(LaneKey{job.mark.get(),
                             job.message.Key.empty() ? std::string()
                                                     : std::string(job.message.Key.begin(), job.message.Key.end()),
                             !job.message.Key.empty()});
      job.mark->buffered.fetch_add(1, std::memory_order_relaxed);
      job.mark->buffered_bytes.fetch_add(static_cast<int64_t>(job.message.Value.size()), std::memory_order_relaxed);
      job.buffered = true;
    }
    // Jobs of lanes that exist go to them at once; lanes that do not are
    // built outside the lock (their map node and queue are allocations the
    // workers would otherwise wait behind) and put in under it again. Only
    // this thread makes lanes, so a lane missing in the first pass is still
    // missing in the second, and each lane keeps its jobs in order.
    std::vector<size_t> missing;
    int wake = 0;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      auto& s = *state_;
      for (size_t i = 0; i < jobs.size(); ++i) {
        auto it = s.lanes.find(keys[i]);
        if (it == s.lanes.end()) {
          missing.push_back(i);
          continue;
        }
        it->second.queue.push_back(std::move(jobs[i]));
        ++s.queued;
      }
      wake = s.ToWake();
    }
    for (int i = 0; i < wake; ++i) state_->cv_work.notify_one();
    if (missing.empty()) return;

    LaneMap fresh;
    std::vector<const LaneKey*> order;  // the fresh lanes by their first job
    for (size_t i : missing) {
      auto [it, made] = fresh.try_emplace(std::move(keys[i]));
      it->second.queue.push_back(std::move(jobs[i]));
      if (made) order.push_back(&it->first);
    }
    {
      std::lock_guard<std::mutex> l(state_->mu);
      auto& s = *state_;
      for (const LaneKey* k : order) {
        auto node = fresh.extract(*k);
        s.queued += static_cast<int>(node.mapped().queue.size());
        auto put = s.lanes.insert(std::move(node));
        Lane& lane = put.position->second;
        lane.key = &put.position->first;
        lane.state = Lane::kReady;
        s.ready.push_back(&lane);
      }
      wake = s.ToWake();
    }
    for (int i = 0; i < wake; ++i) state_->cv_work.notify_one();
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
  using LaneMap = std::unordered_map<LaneKey, Lane, LaneKeyHash>;

  // Shared with the threads so that detached ones never outlive what they use.
  struct State {
    std::mutex mu;
    std::condition_variable cv_work;  // workers wait here for a ready lane or a due retry
    std::condition_variable cv_idle;  // WaitIdle waits here
    LaneMap lanes;
    std::deque<Lane*> ready;
    std::multimap<Clock::time_point, Lane*> parked;  // by the end of their back-off
    Hooks hooks;
    int queued = 0;   // jobs in lanes (parked ones included)
    int workers = 0;
    int running = 0;
    int sleeping = 0;  // waiting on cv_work
    int waking = 0;    // of those, signalled and not yet awake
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

    // How many sleeping workers to wake for the ready lanes: those beyond
    // the workers awake and not running a message (each takes a ready lane
    // before it sleeps again) and those already signalled. Counted as
    // signalled; under the lock.
    int ToWake() {
      const int free_awake = workers - sleeping - running;
      const int want = static_cast<int>(ready.size()) - free_awake - waking;
      const int n = std::max(0, std::min(want, sleeping - waking));
      waking += n;
      return n;
    }

    // The lane's message is done with (or dropped): the lane is ready again
    // or dropped. A dropped lane's node goes to `gone`, for the caller to let
    // go of outside the lock.
    void Release(Lane* lane, LaneMap::node_type& gone) {
      if (lane->queue.empty()) {
        gone = lanes.extract(*lane->key);
      } else {
        lane->state = Lane::kReady;
        ready.push_back(lane);
      }
    }

    void Work() {
      // What the last message left to let go of outside the lock: its lane
      // when dropped, and the job (its partition's reference; the message
      // itself is freed before the lock is taken).
      LaneMap::node_type gone;
      Job finished;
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
          if (gone || finished.mark) {
            l.unlock();
            gone = {};
            finished = Job{};
            l.lock();
            continue;
          }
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
          if (waking > 0) --waking;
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
          Release(lane, gone);
          l.unlock();
          gone = {};
          hooks.dropped(job);
          l.lock();
          notifyIdle();
          continue;
        }
        lane->state = Lane::kRunning;
        ++running;
        // More ready lanes than the workers awake take: pass the wake-up on.
        const int wake = ToWake();
        l.unlock();
        gone = {};
        finished = Job{};
        for (int i = 0; i < wake; ++i) cv_work.notify_one();
        if (room && hooks.room) hooks.room();
        Outcome o = hooks.run(job);
        // The message done with is let go of before the lock is taken again,
        // so that finishing it and starting the next ready one take the lock
        // once. Its partition's reference stays with the job until the lock
        // is let go of: the lane's key points at that partition.
        if (o == Outcome::kDone) { Message done = std::move(job.message); }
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
          Release(lane, gone);
          l.unlock();
          gone = {};
          hooks.dropped(job);
          { Job dropped = std::move(job); }
          l.lock();
        } else {
          Release(lane, gone);
          finished = std::move(job);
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
