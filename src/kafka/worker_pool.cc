#include "kafka/worker_pool.h"

// How the lanes run.
//
// The ready lanes form one queue in the order they became ready; a free
// worker takes the head of the first ready lane. All of it is under one lock
// (State::mu), taken by the loop thread once per batch of messages handed
// over (twice when the batch makes more lanes than there are dropped ones to
// reuse: the others are built between the two) and by a worker once per
// message: finishing one and starting the next ready one; what a finished
// message lets go of (its buffers) is freed outside the lock. A lane a worker
// leaves empty is only marked so; the loop thread drops it from the lanes by
// name at its next hand-over, so that a worker, which comes to the lock with
// little of it in cache, never walks the map. Dropped lanes are kept for
// reuse, up to as many as were in use at once. A sleeping worker is woken
// only when the ready lanes outgrow the workers awake and free to take them,
// so a busy member hands messages over without a wake-up each.
//
// With batches a worker takes the lock once to take its batch (and, while
// it lingers, at each wake-up) and once to settle it; a lingering worker
// waits on a condition of its own, so that the wake-ups meant for sleeping
// workers never reach it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kafka/job_queue.h"
#include "utils/thread_name.h"

namespace kafka {

namespace {

// A lane is named by its partition and its message key; the empty key is
// the partition's own lane, of the messages without one. The hash is kept
// with the name: a lookup hashes the key once, and rehashing or dropping
// the lane hashes nothing.
//
// The key's bytes are kept in the lane up to kInlineKey of them (a user
// id, a UUID), on the heap beyond: a fresh lane's name costs no
// allocation of its own.
constexpr size_t kInlineKey = 40;
class KeyBytes {
 public:
  KeyBytes() = default;
  explicit KeyBytes(std::string_view s) { assign(s); }
  void assign(std::string_view s) {
    size_ = s.size();
    if (size_ <= kInlineKey) {
      std::copy(s.begin(), s.end(), inline_);
    } else {
      heap_.assign(s);
    }
  }
  operator std::string_view() const {
    return size_ <= kInlineKey ? std::string_view(inline_, size_) : std::string_view(heap_);
  }

 private:
  size_t size_ = 0;
  char inline_[kInlineKey];
  std::string heap_;  // a longer key; its storage is kept for reuse
};
struct LaneKey {
  const PartitionMark* mark;
  KeyBytes key;
  size_t hash;
};
// A lookup's name, over the job's own key.
struct LaneView {
  const PartitionMark* mark;
  std::string_view key;
  size_t hash;
};
size_t HashOf(const PartitionMark* mark, std::string_view key) {
  size_t h = std::hash<std::string_view>{}(key);
  return h ^ (std::hash<const void*>{}(mark) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
LaneView ViewOf(const Job& job) {
  const std::string_view key(reinterpret_cast<const char*>(job.message.Key.data()), job.message.Key.size());
  return LaneView{job.mark.get(), key, HashOf(job.mark.get(), key)};
}
struct LaneKeyHash {
  using is_transparent = void;
  size_t operator()(const LaneKey& k) const { return k.hash; }
  size_t operator()(const LaneView& k) const { return k.hash; }
};
struct LaneKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.mark == b.mark && std::string_view(a.key) == std::string_view(b.key);
  }
};
using Clock = std::chrono::steady_clock;

// A lane's queue keeps its first kInlineJobs jobs in the lane itself, in a
// ring on the heap beyond them. A lane that streams jobs (a busy key, a
// partition's messages without one) allocates nothing once its ring holds
// what it has waiting, where a deque takes and frees a block every few jobs;
// a lane reused keeps a small ring with it. Most lanes (a key with a message
// or two in flight) cost one allocation, their map node.
constexpr size_t kInlineJobs = 2;

struct Lane;
// The wake-up of a lane parked for a wait: names the lane while it is
// parked for that wait, and nothing once it has left (woken, due, taken
// back), so that a wake-up coming late finds nothing. Under the lock.
struct Ticket {
  Lane* lane = nullptr;
};
struct Lane {
  // kEmptied: left empty by a worker, in State::emptied until dropped.
  enum State { kReady, kRunning, kParked, kEmptied };
  const LaneKey* key = nullptr;
  JobQueue<Job, kInlineJobs> queue;  // the head is the next to run (a parked one included)
  State state = kReady;
  std::multimap<Clock::time_point, Lane*>::iterator due;  // kParked
  std::shared_ptr<Ticket> ticket;                         // kParked for a wait
  // While it is running in a batch: the batch's index of its last job,
  // and, settling, of its first job not done (-1: none).
  int last = -1;
  int open = -1;
};
using LaneMap = std::unordered_map<LaneKey, Lane, LaneKeyHash, LaneKeyEqual>;

// Dropped lanes kept for reuse, their queue's storage with them: a member
// whose messages mostly open a lane of their own (many keys, a few
// messages each in flight) then makes and drops lanes without an
// allocation. Up to as many as a member has in use at once while it works
// through a backlog (its partitions' buffered messages, each of another
// key): with 256 kept, the loop thread made lanes that the workers then
// freed for about every second message of a backlog over 10,000 keys,
// and a block freed on another thread than the one that allocated it
// waits on that thread's allocator lock. A kept lane is about 500 bytes,
// so the bound is 8 MiB, and only lanes that were in use at the peak are
// kept. A lane whose ring grew beyond kSpareRing is not kept.
constexpr size_t kSpareLanes = 16384;
// Room for the kept lanes reserved at the start; more as they come.
constexpr size_t kSpareReserved = 256;
constexpr size_t kSpareRing = 4;
// A finished message is kept for reuse (State::spent) when its buffers
// hold at most this many bytes: a large one is freed, not kept; one moved
// away (to the dead-letter writer) holds none and is not kept either.
constexpr size_t kSpentBytes = 4096;
// And at most this many are kept: two batches of the loop.
constexpr size_t kSpentKept = 512;
bool Reusable(const Message& m) {
  if (m.Key.capacity() == 0 && m.Value.capacity() == 0) return false;
  return m.Topic.capacity() + m.Key.capacity() + m.Value.capacity() + m.Headers.capacity() * sizeof(Header) <=
         kSpentBytes;
}

// A worker's batch, kept from batch to batch for its storage.
struct Batch {
  std::vector<Job> jobs;
  std::vector<int> prev;    // per job: the batch's previous job of its lane, or -1
  std::vector<Lane*> lane;  // per job
  std::vector<Lane*> lanes;  // the lanes taken from, by their first job
  std::vector<LanePool::Outcome> out;
  // Jobs to hand to Hooks::dropped, and waits to ask for their wake-up,
  // without the lock.
  std::vector<Job> dropped;
  std::vector<std::pair<std::shared_ptr<Wait>, std::shared_ptr<Ticket>>> waits;
  std::vector<Lane*> again;  // settling: lanes whose first job not done was not ran
  bool room = false;         // a partition was let below its resume bound
  int held = 0;              // jobs taken, counted in State::running until the batch has ended
};

}  // namespace

struct LanePool::State : std::enable_shared_from_this<State> {
  // Set before the workers start and only read afterwards, with or without
  // the lock.
  Hooks hooks;
  int workers = 0;

  utils::CondVar cv_work;    // workers wait here for a ready lane or a due retry
  utils::CondVar cv_idle;    // WaitIdle waits here
  utils::CondVar cv_linger;  // a worker lingering for a fuller batch waits here
  // Whether `spent` holds kSpentKept, written under the lock and read
  // without it: a worker that finds it set frees its message before it
  // takes the lock, not under it. Only a hint, hence relaxed: a stale
  // answer costs one message freed under the lock or one not kept, and
  // the bound itself is checked under the lock.
  std::atomic<bool> spent_full{false};

  // The one lock; it guards every field below, and the lanes' own fields.
  utils::Mutex mu;
  LaneMap lanes GUARDED_BY(mu);
  std::vector<LaneMap::node_type> spare GUARDED_BY(mu);  // emptied lanes, at most kSpareLanes
  // Messages done with, their buffers kept (Reusable ones only), until
  // Submit hands them to the loop thread: its next messages are copied
  // into them, so that neither thread allocates or frees a message's
  // buffers per message (a buffer allocated on one thread and freed on
  // another also costs the allocator a lock). At most kSpentKept.
  std::vector<Message> spent GUARDED_BY(mu);
  std::deque<Lane*> ready GUARDED_BY(mu);
  std::multimap<Clock::time_point, Lane*> parked GUARDED_BY(mu);  // by the end of their back-off
  // Lanes left empty on a worker (kEmptied), still in `lanes`. Every locked
  // section of Submit and TakeBack drops them first, so no lookup, new lane
  // or pass over the lanes there ever meets one.
  std::vector<Lane*> emptied GUARDED_BY(mu);
  int queued GUARDED_BY(mu) = 0;        // jobs in lanes (parked ones included)
  int running GUARDED_BY(mu) = 0;       // jobs taken by a worker and not settled
  int busy GUARDED_BY(mu) = 0;          // workers with a job or a batch (lingering ones too)
  int lingering GUARDED_BY(mu) = 0;     // waiting on cv_linger
  int sleeping GUARDED_BY(mu) = 0;      // waiting on cv_work
  int waking GUARDED_BY(mu) = 0;        // of those, signalled and not yet awake
  int idle_waiters GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;

  State() { spare.reserve(kSpareReserved); }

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
  int ToWake() REQUIRES(mu) {
    const int free_awake = workers - sleeping - busy;
    const int want = static_cast<int>(ready.size()) - free_awake - waking;
    const int n = std::max(0, std::min(want, sleeping - waking));
    waking += n;
    return n;
  }

  // Takes a parked lane out of `parked` (and its wait's ticket, if any).
  void Unpark(Lane* lane) REQUIRES(mu) {
    parked.erase(lane->due);
    if (lane->ticket) {
      lane->ticket->lane = nullptr;
      lane->ticket.reset();
    }
  }

  // A wait's wake-up: its lane, still parked for it, is ready again.
  void Woken(const std::shared_ptr<Ticket>& ticket) EXCLUDES(mu) {
    int wake = 0;
    {
      utils::MutexLock l(mu);
      Lane* lane = ticket->lane;
      if (lane == nullptr) return;
      Unpark(lane);
      lane->state = Lane::kReady;
      ready.push_back(lane);
      wake = ToWake();
      if (lingering > 0) cv_linger.NotifyAll();
    }
    for (int i = 0; i < wake; ++i) cv_work.NotifyOne();
  }

  // Puts a lane made or reused by Submit in, ready with its jobs.
  LaneMap::iterator Add(LaneMap::node_type node) REQUIRES(mu) {
    auto put = lanes.insert(std::move(node));
    Lane& lane = put.position->second;
    lane.key = &put.position->first;
    lane.state = Lane::kReady;
    ready.push_back(&lane);
    return put.position;
  }

  // The lane's message is done with (or dropped): the lane is ready again,
  // or, empty, left for the loop thread to drop (DropEmptied).
  void Release(Lane* lane) REQUIRES(mu) {
    if (lane->queue.empty()) {
      lane->state = Lane::kEmptied;
      emptied.push_back(lane);
    } else {
      lane->state = Lane::kReady;
      ready.push_back(lane);
    }
  }

  // Drops the lanes left empty: each is kept for reuse, or, with enough
  // kept, its node goes to `gone`, for the caller to let go of outside the
  // lock. Under the lock; loop thread only (it alone makes lanes, so none
  // of these can have been looked up or made again meanwhile).
  void DropEmptied(std::vector<LaneMap::node_type>& gone) REQUIRES(mu) {
    for (Lane* lane : emptied) {
      if (spare.size() < kSpareLanes && lane->queue.capacity() <= kSpareRing) {
        spare.push_back(lanes.extract(*lane->key));
      } else {
        gone.push_back(lanes.extract(*lane->key));
      }
    }
    emptied.clear();
  }

  // Parked lanes whose back-off has passed are ready again (the clock is
  // read only when some lane waits).
  void UnparkDue() REQUIRES(mu) {
    if (parked.empty()) return;
    for (auto now = Clock::now(); !parked.empty() && parked.begin()->first <= now;) {
      Lane* lane = parked.begin()->second;
      Unpark(lane);
      lane->state = Lane::kReady;
      ready.push_back(lane);
    }
  }

  void Work() EXCLUDES(mu);
  void WorkBatches() EXCLUDES(mu);
  void Take(Batch& b) REQUIRES(mu);
  void Append(Batch& b, Lane* lane, Job&& job) REQUIRES(mu);
  void Linger(Batch& b) REQUIRES(mu);
  void DropGone(Batch& b) REQUIRES(mu);
  void Settle(Batch& b) REQUIRES(mu);

  void notifyIdle() REQUIRES(mu) {
    if (idle_waiters > 0 && running == 0 && ready.empty()) cv_idle.NotifyAll();
  }
};

void LanePool::State::Work() {
  // What the last message left to let go of outside the lock: its
  // partition's reference, which may be the last one (the message itself
  // is freed before the lock is taken).
  PartitionRef finished;
  utils::MutexLock l(mu);
  for (;;) {
    UnparkDue();
    if (ready.empty()) {
      if (finished) {
        l.Unlock();
        finished = nullptr;
        l.Lock();
        continue;
      }
      if (stopping) return;
      ++sleeping;
      if (parked.empty()) {
        cv_work.Wait(mu);
      } else {
        // A copy: the entry may be taken back while this thread waits.
        const Clock::time_point due = parked.begin()->first;
        cv_work.WaitUntil(mu, due);
      }
      --sleeping;
      if (waking > 0) --waking;
      continue;
    }
    Lane* lane = ready.front();
    ready.pop_front();
    Job job = lane->queue.pop_front();
    --queued;
    const int left = Unbuffer(job);
    const bool room = left >= 0 && left <= hooks.resume_at && job.mark->paused.load(std::memory_order_relaxed);
    if (closed || job.mark->Revoking()) {
      // Taken while the partition is given up or the member stops:
      // passed over, for the next reader of the partition.
      Release(lane);
      l.Unlock();
      hooks.dropped(job);
      l.Lock();
      notifyIdle();
      continue;
    }
    lane->state = Lane::kRunning;
    ++running;
    ++busy;
    // More ready lanes than the workers awake take: pass the wake-up on.
    const int wake = ToWake();
    l.Unlock();
    finished = nullptr;
    for (int i = 0; i < wake; ++i) cv_work.NotifyOne();
    if (room && hooks.room) hooks.room();
    Outcome o = hooks.run(job);
    // The message done with is kept for reuse, or, too large for that,
    // let go of before the lock is taken again, so that finishing it and
    // starting the next ready one take the lock once. Its partition's
    // reference is kept (`finished`) until the lock is let go of, so that
    // the partition's mark is never destroyed under it.
    const bool reuse = o == Outcome::kDone && !spent_full.load(std::memory_order_relaxed) && Reusable(job.message);
    if (o == Outcome::kDone && !reuse) { Message done = std::move(job.message); }
    l.Lock();
    --running;
    --busy;
    if (o == Outcome::kRetry) ++job.attempts;
    if (o == Outcome::kWait && job.wait && !closed && !job.mark->Revoking()) {
      // Parked until the wait is ready (or its limit has passed); the
      // wake-up is asked for without the lock, as it may come at once.
      std::shared_ptr<Wait> wait = std::move(job.wait);
      lane->queue.push_front(std::move(job));
      ++queued;
      lane->state = Lane::kParked;
      const auto due = Clock::now() + hooks.wait_limit;
      const bool earliest = parked.empty() || due < parked.begin()->first;
      lane->due = parked.emplace(due, lane);
      if (earliest && sleeping > 0) cv_work.NotifyOne();
      auto ticket = std::make_shared<Ticket>();
      ticket->lane = lane;
      lane->ticket = ticket;
      l.Unlock();
      std::weak_ptr<State> self = weak_from_this();
      wait->OnReady([self, ticket] {
        if (auto s = self.lock()) s->Woken(ticket);
      });
      wait.reset();
      l.Lock();
    } else if (o != Outcome::kDone && !closed && !job.mark->Revoking()) {
      const auto due = Clock::now() + hooks.backoff(job.attempts);
      const bool earliest = parked.empty() || due < parked.begin()->first;
      lane->queue.push_front(std::move(job));
      ++queued;
      lane->state = Lane::kParked;
      lane->due = parked.emplace(due, lane);
      // Sleepers wait for an older end of back-off, or for nothing.
      if (earliest && sleeping > 0) cv_work.NotifyOne();
    } else if (o != Outcome::kDone) {
      // A revoke or a stop ends the wait before it began.
      job.wait.reset();
      Release(lane);
      l.Unlock();
      hooks.dropped(job);
      { Job dropped = std::move(job); }
      l.Lock();
    } else {
      Release(lane);
      // Beyond kSpentKept (the loop took none back for a while) the
      // message is freed with the job, under the lock, only when the
      // hint was stale: rare, and small.
      if (reuse && spent.size() < kSpentKept) {
        spent.push_back(std::move(job.message));
        if (spent.size() == kSpentKept) spent_full.store(true, std::memory_order_relaxed);
      }
      finished = std::move(job.mark);
    }
    notifyIdle();
  }
}

void LanePool::State::Append(Batch& b, Lane* lane, Job&& job) {
  b.prev.push_back(lane->last);
  lane->last = static_cast<int>(b.jobs.size());
  b.lane.push_back(lane);
  b.jobs.push_back(std::move(job));
  ++running;
  ++b.held;
}

// Takes ready lanes' heads into the batch, then more of its lanes' queued
// jobs, while it has room. Under the lock.
void LanePool::State::Take(Batch& b) {
  const size_t limit = static_cast<size_t>(hooks.batch_size);
  const auto unbuffer = [&](Job& job) {
    const int left = Unbuffer(job);
    if (left >= 0 && left <= hooks.resume_at && job.mark->paused.load(std::memory_order_relaxed)) b.room = true;
  };
  while (b.jobs.size() < limit && !ready.empty()) {
    Lane* lane = ready.front();
    ready.pop_front();
    Job job = lane->queue.pop_front();
    --queued;
    unbuffer(job);
    if (closed || job.mark->Revoking()) {
      // Passed over, for the next reader of the partition.
      Release(lane);
      b.dropped.push_back(std::move(job));
      continue;
    }
    lane->state = Lane::kRunning;
    lane->last = -1;
    b.lanes.push_back(lane);
    Append(b, lane, std::move(job));
  }
  // A lane's later jobs come after every ready lane's head: the heads are
  // the older messages.
  for (size_t k = 0; k < b.lanes.size() && b.jobs.size() < limit; ++k) {
    Lane* lane = b.lanes[k];
    while (b.jobs.size() < limit && !lane->queue.empty()) {
      if (closed || lane->key->mark->Revoking()) break;  // left for the next taker to drop
      Job job = lane->queue.pop_front();
      --queued;
      unbuffer(job);
      Append(b, lane, std::move(job));
    }
  }
}

// Waits for a fuller batch, up to the linger, while every other worker is
// busy: one that is not takes new messages itself, so waiting would only
// hold these back. Under the lock.
void LanePool::State::Linger(Batch& b) {
  const size_t limit = static_cast<size_t>(hooks.batch_size);
  if (b.jobs.empty() || b.jobs.size() >= limit || hooks.batch_linger.count() <= 0) return;
  const auto deadline = Clock::now() + hooks.batch_linger;
  ++lingering;
  while (b.jobs.size() < limit && busy >= workers && !closed && !stopping) {
    Clock::time_point until = deadline;
    if (!parked.empty()) until = std::min(until, parked.begin()->first);
    cv_linger.WaitUntil(mu, until);
    UnparkDue();
    Take(b);
    if (Clock::now() >= deadline) break;
  }
  --lingering;
  // What was taken has not started: a stop or a revoke meanwhile passes it
  // over, as it would have before it was taken.
  if (closed) {
    b.dropped.insert(b.dropped.end(), std::make_move_iterator(b.jobs.begin()), std::make_move_iterator(b.jobs.end()));
    for (Lane* lane : b.lanes) Release(lane);
    b.jobs.clear();
    b.prev.clear();
    b.lane.clear();
    b.lanes.clear();
    return;
  }
  for (const Lane* lane : b.lanes) {
    if (lane->key->mark->Revoking()) {
      DropGone(b);
      return;
    }
  }
}

// Takes the jobs of revoking partitions out of a batch not started. A lane
// is all of one partition, so a job's predecessor in its lane goes when it
// goes. Under the lock.
void LanePool::State::DropGone(Batch& b) {
  std::vector<int> moved(b.jobs.size(), -1);
  size_t kept = 0;
  for (size_t i = 0; i < b.jobs.size(); ++i) {
    if (b.jobs[i].mark->Revoking()) {
      b.dropped.push_back(std::move(b.jobs[i]));
      continue;
    }
    moved[i] = static_cast<int>(kept);
    if (kept != i) {
      b.jobs[kept] = std::move(b.jobs[i]);
      b.lane[kept] = b.lane[i];
    }
    b.prev[kept] = b.prev[i] < 0 ? -1 : moved[b.prev[i]];
    b.lane[kept]->last = static_cast<int>(kept);
    ++kept;
  }
  b.jobs.resize(kept);
  b.prev.resize(kept);
  b.lane.resize(kept);
  std::erase_if(b.lanes, [this](Lane* lane) REQUIRES(mu) {
    if (!lane->key->mark->Revoking()) return false;
    Release(lane);
    return true;
  });
}

// Puts a run batch's lanes back: a lane whose jobs were all done is
// released; the others get their jobs not done back at their head, in
// order, and wait as the first of them asks (its back-off, its wait) or are
// ready at once when it was not ran. A stop or a revoke passes those jobs
// over instead. Under the lock.
void LanePool::State::Settle(Batch& b) {
  for (Lane* lane : b.lanes) lane->open = -1;
  std::vector<Lane*>& again = b.again;  // not ran, by their first such job, the latest first
  again.clear();
  bool notify = false;
  // Backwards, so that pushing each job to its lane's head leaves them in
  // order; a lane's first job not done comes last and decides.
  for (int i = static_cast<int>(b.jobs.size()) - 1; i >= 0; --i) {
    if (b.out[i] == Outcome::kDone) continue;
    Lane* lane = b.lane[i];
    Job& job = b.jobs[i];
    const bool first = b.prev[i] < 0 || b.out[b.prev[i]] == Outcome::kDone;
    if (closed || job.mark->Revoking()) {
      // A revoke or a stop ends its retry or wait before it began.
      job.wait.reset();
      b.dropped.push_back(std::move(job));
      continue;
    }
    const Outcome o = first ? b.out[i] : Outcome::kNotRan;
    std::shared_ptr<Wait> wait = std::move(job.wait);
    if (o == Outcome::kRetry) ++job.attempts;
    const int attempts = job.attempts;
    lane->queue.push_front(std::move(job));
    ++queued;
    if (!first) continue;
    lane->open = i;
    if (o == Outcome::kNotRan) {
      again.push_back(lane);
      continue;
    }
    lane->state = Lane::kParked;
    const auto due = Clock::now() + (o == Outcome::kWait && wait ? hooks.wait_limit : hooks.backoff(attempts));
    if (parked.empty() || due < parked.begin()->first) notify = true;
    lane->due = parked.emplace(due, lane);
    if (o == Outcome::kWait && wait) {
      // Woken once the wait is ready (or its limit has passed); the
      // wake-up is asked for without the lock, as it may come at once.
      auto ticket = std::make_shared<Ticket>();
      ticket->lane = lane;
      lane->ticket = ticket;
      b.waits.emplace_back(std::move(wait), std::move(ticket));
    }
  }
  for (Lane* lane : b.lanes) {
    if (lane->open < 0) Release(lane);
    lane->last = -1;
  }
  for (Lane* lane : again) {
    lane->state = Lane::kReady;
    ready.push_front(lane);
  }
  // Sleepers wait for an older end of back-off, or for nothing.
  if (notify && sleeping > 0) cv_work.NotifyOne();
}

void LanePool::State::WorkBatches() {
  Batch b;
  const size_t limit = static_cast<size_t>(hooks.batch_size);
  b.jobs.reserve(limit);
  b.prev.reserve(limit);
  b.lane.reserve(limit);
  b.out.reserve(limit);
  utils::MutexLock l(mu);
  for (;;) {
    UnparkDue();
    if (ready.empty()) {
      if (stopping) return;
      ++sleeping;
      if (parked.empty()) {
        cv_work.Wait(mu);
      } else {
        // A copy: the entry may be taken back while this thread waits.
        const Clock::time_point due = parked.begin()->first;
        cv_work.WaitUntil(mu, due);
      }
      --sleeping;
      if (waking > 0) --waking;
      continue;
    }
    ++busy;
    Take(b);
    Linger(b);
    // More ready lanes than the workers awake take: pass the wake-up on.
    int wake = ToWake();
    l.Unlock();
    for (int i = 0; i < wake; ++i) cv_work.NotifyOne();
    for (Job& job : b.dropped) hooks.dropped(job);
    b.dropped.clear();
    const size_t n = b.jobs.size();
    if (n > 0) {
      if (b.room && hooks.room) hooks.room();
      b.room = false;
      b.out.assign(n, Outcome::kDone);
      hooks.run_batch(std::span<Job>(b.jobs), std::span<const int>(b.prev), std::span<Outcome>(b.out));
      // A job after one of its lane not done did not run, whatever it says.
      for (size_t i = 0; i < n; ++i) {
        if (b.prev[i] >= 0 && b.out[b.prev[i]] != Outcome::kDone) b.out[i] = Outcome::kNotRan;
      }
      // Messages done with are kept for reuse, or let go of before the
      // lock is taken again.
      for (size_t i = 0; i < n; ++i) {
        if (b.out[i] != Outcome::kDone) continue;
        if (spent_full.load(std::memory_order_relaxed) || !Reusable(b.jobs[i].message)) {
          Message done = std::move(b.jobs[i].message);
        }
      }
    }
    l.Lock();
    --busy;
    Settle(b);
    for (size_t i = 0; i < n; ++i) {
      if (b.out[i] != Outcome::kDone || !Reusable(b.jobs[i].message)) continue;
      if (spent.size() >= kSpentKept) break;
      spent.push_back(std::move(b.jobs[i].message));
      if (spent.size() == kSpentKept) spent_full.store(true, std::memory_order_relaxed);
    }
    b.lanes.clear();
    wake = b.again.empty() ? 0 : ToWake();
    if (lingering > 0) cv_linger.NotifyAll();
    l.Unlock();
    for (int i = 0; i < wake; ++i) cv_work.NotifyOne();
    for (Job& job : b.dropped) hooks.dropped(job);
    b.dropped.clear();
    std::weak_ptr<State> self = weak_from_this();
    for (auto& [wait, ticket] : b.waits) {
      wait->OnReady([self, ticket] {
        if (auto s = self.lock()) s->Woken(ticket);
      });
    }
    b.waits.clear();
    // The jobs left (done ones, and the slots of those put back) let go of
    // their partitions' references here, without the lock.
    b.jobs.clear();
    b.prev.clear();
    b.lane.clear();
    // Running until what it passed over has been handed on, so that an
    // idle pool has nothing left to hand on.
    l.Lock();
    running -= b.held;
    b.held = 0;
    notifyIdle();
  }
}

LanePool::LanePool(int workers, Hooks hooks) : state_(std::make_shared<State>()) {
  state_->hooks = std::move(hooks);
  state_->workers = workers;
  threads_.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    threads_.emplace_back([s = state_] {
      utils::NameThisThread("kafka-worker");
      if (s->hooks.run_batch && s->hooks.batch_size > 1) {
        s->WorkBatches();
      } else {
        s->Work();
      }
    });
  }
}

LanePool::~LanePool() { Shutdown(true); }

void LanePool::Submit(Job job) {
  std::vector<Job> one;
  one.push_back(std::move(job));
  Submit(one);
}

void LanePool::Submit(std::vector<Job>& jobs, std::vector<Message>* spent) {
  loop_.Check();
  if (jobs.empty()) return;
  // Counted per run of one partition's jobs: its counters are lines the
  // workers write too.
  for (size_t i = 0; i < jobs.size();) {
    PartitionMark* mark = jobs[i].mark.get();
    int n = 0;
    int64_t bytes = 0;
    for (; i < jobs.size() && jobs[i].mark.get() == mark; ++i, ++n) {
      bytes += static_cast<int64_t>(jobs[i].message.Value.size());
      jobs[i].buffered = true;
    }
    mark->buffered.fetch_add(n, std::memory_order_relaxed);
    mark->buffered_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Jobs of lanes that exist go to them at once, and so do those of new
  // lanes while lanes dropped earlier are there to be reused. The others'
  // lanes are built outside the lock (their map node and queue are
  // allocations the workers would otherwise wait behind) and put in under
  // it again. Only this thread makes lanes, and no lane comes back for
  // reuse while it holds the lock, so a lane missing in the first pass
  // stays missing for the rest of it and in the second: each lane keeps
  // its jobs in order.
  std::vector<std::pair<size_t, LaneView>> missing;  // a job's place in `jobs`, and its lane's name
  std::vector<LaneMap::node_type> gone;               // dropped lanes not kept, freed without the lock
  int wake = 0;
  bool linger = false;  // a worker lingers for a fuller batch
  {
    auto& s = *state_;
    utils::MutexLock l(s.mu);
    s.DropEmptied(gone);
    // A swap: both vectors keep their storage, so handing the records
    // over allocates nothing.
    if (spent && spent->empty()) {
      spent->swap(s.spent);
      s.spent_full.store(false, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      const LaneView view = ViewOf(jobs[i]);
      auto it = s.lanes.find(view);
      if (it == s.lanes.end()) {
        if (s.spare.empty()) {
          missing.emplace_back(i, view);
          continue;
        }
        LaneMap::node_type node = std::move(s.spare.back());
        s.spare.pop_back();
        node.key().mark = view.mark;
        node.key().key.assign(view.key);
        node.key().hash = view.hash;
        it = s.Add(std::move(node));
      }
      it->second.queue.push_back(std::move(jobs[i]));
      ++s.queued;
    }
    wake = s.ToWake();
    linger = s.lingering > 0;
  }
  for (int i = 0; i < wake; ++i) state_->cv_work.NotifyOne();
  if (linger) state_->cv_linger.NotifyAll();
  if (missing.empty()) return;

  LaneMap fresh;
  std::vector<const LaneKey*> order;  // the fresh lanes by their first job
  for (const auto& [i, view] : missing) {
    auto it = fresh.find(view);
    if (it == fresh.end()) {
      it = fresh.try_emplace(LaneKey{view.mark, KeyBytes(view.key), view.hash}).first;
      order.push_back(&it->first);
    }
    it->second.queue.push_back(std::move(jobs[i]));
  }
  {
    auto& s = *state_;
    utils::MutexLock l(s.mu);
    s.DropEmptied(gone);
    for (const LaneKey* k : order) {
      auto node = fresh.extract(*k);
      s.queued += static_cast<int>(node.mapped().queue.size());
      s.Add(std::move(node));
    }
    wake = s.ToWake();
    linger = s.lingering > 0;
  }
  for (int i = 0; i < wake; ++i) state_->cv_work.NotifyOne();
  if (linger) state_->cv_linger.NotifyAll();
}

void LanePool::TakeBack(const std::function<bool(const PartitionMark&)>& which) {
  loop_.Check();
  std::vector<Job> out;
  std::vector<LaneMap::node_type> gone;
  {
    auto& s = *state_;
    utils::MutexLock l(s.mu);
    s.DropEmptied(gone);
    std::erase_if(s.ready, [&](Lane* lane) { return which(*lane->key->mark); });
    for (auto it = s.lanes.begin(); it != s.lanes.end();) {
      Lane& lane = it->second;
      if (!which(*lane.key->mark)) {
        ++it;
        continue;
      }
      s.queued -= static_cast<int>(lane.queue.size());
      lane.queue.TakeAll(out);
      if (lane.state == Lane::kParked) s.Unpark(&lane);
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

void LanePool::Close() {
  {
    utils::MutexLock l(state_->mu);
    state_->closed = true;
  }
  state_->cv_linger.NotifyAll();
}

bool LanePool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  utils::MutexLock l(state_->mu);
  ++state_->idle_waiters;
  bool idle = state_->cv_idle.WaitUntil(state_->mu, deadline, [this]() REQUIRES(state_->mu) {
    return state_->running == 0 && state_->ready.empty();
  });
  --state_->idle_waiters;
  return idle;
}

int LanePool::Running() const {
  utils::MutexLock l(state_->mu);
  return state_->running;
}

int LanePool::Parked() const {
  utils::MutexLock l(state_->mu);
  return static_cast<int>(state_->parked.size());
}

int LanePool::InFlight() const {
  utils::MutexLock l(state_->mu);
  return state_->running + state_->queued;
}

size_t LanePool::Lanes() const {
  utils::MutexLock l(state_->mu);
  return state_->lanes.size() - state_->emptied.size();
}

void LanePool::Shutdown(bool join) {
  {
    utils::MutexLock l(state_->mu);
    state_->stopping = true;
  }
  state_->cv_work.NotifyAll();
  state_->cv_linger.NotifyAll();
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

}  // namespace kafka
