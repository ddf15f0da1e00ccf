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
// or waiting for a retry; ready lanes are taken in the order they became
// ready. No worker ever waits on a busy lane, and a lane's next message starts
// only after its predecessor is done. A message whose run asks to be tried
// again goes back to the head of its lane, which is parked until the
// message's back-off has passed: the lane holds no worker meanwhile, and the
// workers take other lanes' work. A message whose run waits for an answer (a
// HandlerResult's wait) is parked the same way until the answer comes: the
// wait wakes the lane, which is then ready again, and the message runs again
// in its turn (Hooks::wait_limit bounds the park, should no wake-up come).
// Lanes with nothing queued that are neither running nor parked are dropped,
// so the lanes cost memory only for the messages taken.
//
// The submitter (the loop thread) may take messages of a lane back (a
// revoke, a stop); a running message is never taken back, it ends as it ends.
//
// Batches (Hooks::run_batch with Hooks::batch_size above 1): a worker takes
// the heads of the ready lanes in the order they became ready, then more of
// those lanes' queued messages in lane order, up to batch_size messages, and
// runs them in one call. Every lane it took from is running until the batch
// ends; a message of it that ends not done (a retry, a wait, not ran) goes
// back to the head of its lane with the lane's later messages of the batch,
// which did not run (whatever their outcome says). A lane whose message was
// not ran is ready again at once, ahead of the lanes that became ready
// meanwhile. A worker that finds fewer messages ready than batch_size waits
// up to Hooks::batch_linger for more, but only while every other worker is
// running a batch: one that could take the messages itself never waits
// behind a lingering one, so that a trickle of messages is run at once.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "kafka/handler.h"
#include "kafka/message.h"
#include "kafka/partition_mark.h"
#include "utils/mutex.h"

namespace kafka {

// A message taken from the client, with the mark of its partition.
struct Job {
  Message message;
  PartitionRef mark;
  // Earlier runs of this message that asked to be tried again.
  int attempts = 0;
  // Whether it still counts in its partition's buffered messages.
  bool buffered = false;
  // What its last run waits for (Outcome::kWait); the pool takes it.
  std::shared_ptr<Wait> wait = nullptr;
  // When the loop thread took it from the client (set for batches only).
  std::chrono::steady_clock::time_point arrived;
};

class LanePool {
 public:
  // kNotRan: a message of a batch that was not handled; it goes back to
  // the head of its lane, ready again at once, its attempts as they were.
  enum class Outcome { kDone, kRetry, kWait, kNotRan };
  struct Hooks {
    // Runs a job on a worker thread: kDone when the message is done with,
    // kRetry to have it run again after its back-off, kWait (with Job::wait
    // set) to have it run again once the wait is ready.
    std::function<Outcome(Job&)> run;
    // Set with batch_size above 1: runs a batch instead, setting out[i] for
    // jobs[i] (all kDone on the call). prev[i] is the index of the batch's
    // previous job of the same lane, -1 for a lane's first: a job after
    // one of its lane that was not done must come out kNotRan, and is
    // taken so whatever it says. The jobs are the pool's; the hook may
    // move a done job's message away.
    std::function<void(std::span<Job> jobs, std::span<const int> prev, std::span<Outcome> out)> run_batch;
    int batch_size = 1;
    std::chrono::milliseconds batch_linger{0};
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
    // The longest a lane stays parked for a wait whose wake-up does not
    // come: its message then runs again (and may wait again).
    std::chrono::milliseconds wait_limit{10000};
  };

  LanePool(int workers, Hooks hooks);
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  // Puts the job at the end of its lane; it counts in its partition's
  // buffered messages until it starts. Loop thread only.
  void Submit(Job job);

  // The same for each job of `jobs`, in order; the jobs are moved out. A
  // sleeping worker is woken only for the lanes that became ready beyond
  // what the workers awake and free take.
  //
  // With `spent` empty, it also receives messages the workers finished since
  // it last did: records whose buffers the caller fills with the next
  // messages it takes, instead of allocating them. Loop thread only.
  void Submit(std::vector<Job>& jobs, std::vector<Message>* spent = nullptr);

  // Takes back every job not running whose partition `which` selects (queued
  // or parked); their lanes keep only a running message, if any. The taken
  // jobs go to Hooks::dropped before this returns. Loop thread only.
  void TakeBack(const std::function<bool(const PartitionMark&)>& which);

  // No job starts or is parked for a retry any more: what is not running is
  // dropped. Call TakeBack afterwards for the jobs already waiting.
  void Close();

  // Waits until no job is running and none is ready, or the deadline passes;
  // true when idle.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Jobs running now.
  int Running() const;
  // Lanes parked now: their message waits for its retry's back-off or for
  // an answer it asked a peer for.
  int Parked() const;
  // Jobs taken and not done: running, queued in lanes or parked.
  int InFlight() const;
  // Lanes that exist now (for tests: they are dropped when empty).
  size_t Lanes() const;

  // Ends the workers once nothing is ready. With join false the threads are
  // left to finish on their own (a handler that hangs past the stop time).
  void Shutdown(bool join);

 private:
  // The lanes, the ready queue and the parked lanes, shared with the worker
  // threads so that detached ones never outlive what they use.
  struct State;

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  // The one thread that submits and takes back (it alone makes lanes).
  utils::ThreadRole loop_{"a member's loop thread (its lane pool)"};
};

}  // namespace kafka
