#include "kafka/consumer.h"

#include <algorithm>
#include <exception>
#include <map>
#include <random>
#include <span>
#include <thread>
#include <utility>

#include "kafka/dead_letter.h"
#include "kafka/logger.h"
#include "kafka/worker_pool.h"
#include "utils/cap_text.h"
#include "utils/format.h"
#include "utils/mutex.h"
#include "utils/thread_name.h"

namespace kafka {

namespace {

using Clock = std::chrono::steady_clock;

// How long the loop waits on the client before it looks at the context,
// stores raised positions and resumes partitions with room again.
constexpr std::chrono::milliseconds kPollInterval{100};

// Messages taken at most in one go (one wait on the client and one call for
// what it has fetched already) before the loop looks after its partitions
// again.
constexpr int kBatch = 256;

// A partition is paused when this many of its messages wait in lanes, per
// worker, or when their values make up kPauseBytes; it is resumed once a
// quarter of either have started. A pause costs the client's prefetched
// messages of the partition, and their fetch after the resume waits for the
// fetch the client has in flight for its other partitions, which a broker
// holds up to fetch.wait.max.ms when those are at their end: 100 to 600 ms
// measured on a backlog with its default of 500 ms, which is why the client
// sets 100. The three quarters left are what the workers do meanwhile, so
// they must outlast that fetch at the rate the workers take the partition's
// messages. Resumed only once nearly empty, the lanes ran dry and the workers
// slept for a third of the time. With 32 per worker (384 left for 16
// workers: a few tenths of a second at 1,000 messages a second) the workers
// of a 48-partition backlog still waited a fifth of the time; 64 kept them as
// busy as 128. A waiting message costs about 1 KiB: the service's peak on
// that backlog was 64 MiB with 32, 98 with 64 and 150 with 128.
constexpr int kBufferedPerWorker = 64;
constexpr int64_t kPauseBytes = 4 << 20;
constexpr int64_t kResumeBytes = kPauseBytes * 3 / 4;

// The back-off of a message tried again: from 100 ms, doubling per attempt,
// up to 5 s, each drawn from its upper half so that lanes retrying together
// spread out.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

std::chrono::milliseconds backoff(int attempts) {
  int64_t ms = kFirstBackoff.count();
  for (int i = 1; i < attempts && ms < kMaxBackoff.count(); ++i) ms *= 2;
  ms = std::min<int64_t>(ms, kMaxBackoff.count());
  thread_local std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(ms / 2, ms)(rng));
}

// How long a member stopping in a rebalance waits for its commit, and then
// for its leave.
constexpr std::chrono::milliseconds kRebalanceStopWait{1000};

// The value as an error line shows it: at most its first kShownValueBytes,
// then how long it is. The error text beside it is cut the same way, at
// utils::kShownErrorBytes: the handlers cut the values they embed, and this
// bounds what comes from further away (a database's or a peer's text).
constexpr size_t kShownValueBytes = utils::kShownBytes;

}  // namespace

struct Consumer::Shared {
  ContextPtr ctx;
  std::unique_ptr<Client> client;
  ConsumerHandler handler;
  Options options;
  std::string group;
  // Where messages the handler gave up on go; none when the topic is not set.
  std::unique_ptr<DeadLetter> dead_letter;
  // The counting of Options::observer (none: nothing is counted).
  Observer* observer = nullptr;
  std::shared_ptr<MemberObserver> member;

  utils::Mutex mu;
  utils::CondVar cv;
  bool stopped GUARDED_BY(mu) = false;

  // Partitions the loop thread has paused (loop thread only).
  std::vector<PartitionRef> paused;

  // Lanes of each topic whose message is being tried again, and the runs of
  // those messages since the first of them failed.
  struct Retrying {
    int lanes = 0;
    int attempts = 0;
  };
  utils::Mutex retry_mu;
  std::map<std::string, Retrying, std::less<>> retrying GUARDED_BY(retry_mu);

  // Messages finished (handled or given to the dead-letter writer) since the
  // start: what the look for a stall counts as progress with those taken.
  std::atomic<uint64_t> finished{0};

  // The look for a stall (loop thread only).
  struct StallWatch {
    Clock::time_point next_check;
    Clock::time_point stuck_since;  // since when messages wait and nothing moves
    uint64_t progress = 0;          // messages taken and finished at the last look
    bool stalled = false;           // the stall line was written
    bool unassigned = false;        // the no-assignment line was written
  } watch;
  void WatchStall(uint64_t taken_total, const LanePool& pool);
  // The thread `paused` and `watch` belong to.
  utils::ThreadRole loop{"a member's loop thread (its pauses and stall watch)"};

  void Run(const std::shared_ptr<Shared>& self, int workerCount);
  void Stop(LanePool& pool);
  void LogEvent(const Event& ev);
  LanePool::Outcome Work(Job& job);
  void WorkBatch(std::span<Job> jobs, std::span<const int> prev, std::span<LanePool::Outcome> out);
  LanePool::Outcome Conclude(Job& job, HandlerResult& r, std::chrono::nanoseconds took);
  void Dropped(Job& job);
  void RetryEnded(const Job& job, bool recovered);
  void AdjustPauses(const std::vector<PartitionRef>& taken, int pauseAt, int resumeAt);
};

LanePool::Outcome Consumer::Shared::Work(Job& job) {
  // A message whose turn came after the stop began is passed over, for the
  // next reader of its partition, like those still waiting.
  if (ctx->Done()) {
    Dropped(job);
    return LanePool::Outcome::kDone;
  }
  HandlerResult r;
  const Clock::time_point began = observer ? Clock::now() : Clock::time_point();
  try {
    // This runner parks a message that waits for an answer (see Outcome::kWait).
    AllowWaits waits;
    r = handler(job.message);
  } catch (const std::exception& e) {
    // A handler that throws must not end the process; its message stays unmarked.
    r = HandlerResult{false, utils::Status::Error(e.what())};
  } catch (...) {
    r = HandlerResult{false, utils::Status::Error("unknown exception")};
  }
  return Conclude(job, r, observer ? Clock::now() - began : std::chrono::nanoseconds(0));
}

// What a run's result makes of its message: marks, retries, waits, lines
// and counts; `took` is the handler's time for it.
LanePool::Outcome Consumer::Shared::Conclude(Job& job, HandlerResult& r, std::chrono::nanoseconds took) {
  if (r.wait) {
    // Not an outcome yet: counted when the message is handled once more.
    job.wait = std::move(r.wait);
    return LanePool::Outcome::kWait;
  }
  const bool again = WantsRetry(r);
  if (observer) {
    // The one place a message's outcome is counted: its result is final
    // here unless it goes again, and then only the retry is.
    // Looked up by name only for a mark the client did not give one.
    TopicMeter* meter = job.mark->meter ? job.mark->meter : observer->Topic(job.message.Topic);
    if (again) {
      meter->Retried(r.error.code(), took);
    } else {
      meter->Done(OutcomeOf(r), took);
    }
  }
  if (again) {
    // Neither marked nor passed over: the lane waits and runs it again. One
    // line when a topic starts retrying, none per attempt.
    utils::MutexLock l(retry_mu);
    Retrying& t = retrying[job.message.Topic];
    if (job.attempts == 0 && t.lanes++ == 0) {
      t.attempts = 0;
      logger().Errorf("[%s] handler retrying: %s %s", group, job.message.Topic,
                      utils::CapText(r.error.message(), utils::kShownErrorBytes));
    }
    ++t.attempts;
    return LanePool::Outcome::kRetry;
  }
  if (job.attempts > 0) RetryEnded(job, true);
  if (!r.error.ok()) {
    const utils::Bytes& v = job.message.Value;
    const std::string error = utils::CapText(r.error.message(), utils::kShownErrorBytes);
    if (v.size() <= kShownValueBytes) {
      logger().Errorf("[%s] handler error: %s, data: %v (%s)", job.message.Topic, error, v, v);
    } else {
      const utils::Bytes head(v.begin(), v.begin() + kShownValueBytes);
      const std::string more = utils::Sprintf("... (%d bytes)", v.size());
      logger().Errorf("[%s] handler error: %s, data: %v%s (%s%s)", job.message.Topic, error, head, more, head,
                      more);
    }
  }
  // A final error with a dead-letter topic: marked once the write there is
  // acknowledged, held unfinished until then.
  finished.fetch_add(1, std::memory_order_relaxed);
  if (dead_letter && !r.error.ok()) {
    dead_letter->Write(std::move(job.message), job.mark, r.error);
    return LanePool::Outcome::kDone;
  }
  job.mark->Finish(job.message.Offset, r.commit);
  return LanePool::Outcome::kDone;
}

// A batch: the batch handler once, then each entry's result as a message's
// own (Conclude), in the batch's order. An entry the handler did not run, or
// one after an entry of its lane that did not finish, goes back to its lane
// untouched: not counted, logged or marked.
void Consumer::Shared::WorkBatch(std::span<Job> jobs, std::span<const int> prev, std::span<LanePool::Outcome> out) {
  if (ctx->Done()) {
    for (Job& job : jobs) Dropped(job);
    return;
  }
  // Kept per worker thread: a batch allocates no entries of its own.
  thread_local std::vector<BatchEntry> entries;
  thread_local std::vector<std::chrono::nanoseconds> since_arrival;
  entries.assign(jobs.size(), BatchEntry{});
  for (size_t i = 0; i < jobs.size(); ++i) entries[i].message = &jobs[i].message;
  const Clock::time_point began = Clock::now();
  const auto failed = [](const char* why) {
    // A handler that throws must not end the process: the entries it had
    // not finished end as a throwing handler's message does.
    for (BatchEntry& e : entries) {
      if (e.ran) continue;
      e.ran = true;
      e.result = HandlerResult{false, utils::Status::Error(why)};
    }
  };
  try {
    AllowWaits waits;
    options.batch_handler(std::span<BatchEntry>(entries));
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
  const Clock::time_point ended = Clock::now();
  const std::chrono::nanoseconds took = ended - began;
  since_arrival.clear();
  for (size_t i = 0; i < jobs.size(); ++i) {
    if ((prev[i] >= 0 && out[prev[i]] != LanePool::Outcome::kDone) || !entries[i].ran) {
      out[i] = LanePool::Outcome::kNotRan;
      continue;
    }
    out[i] = Conclude(jobs[i], entries[i].result, took);
    if (out[i] == LanePool::Outcome::kDone) since_arrival.push_back(ended - jobs[i].arrived);
  }
  if (observer) {
    observer->Batch(jobs.size(), took);
    observer->BatchFinished(since_arrival);
  }
  // The entries point into the jobs and hold results with shared parts:
  // nothing of them stays with the thread.
  entries.clear();
}

void Consumer::Shared::RetryEnded(const Job& job, bool recovered) {
  utils::MutexLock l(retry_mu);
  auto it = retrying.find(job.message.Topic);
  if (it == retrying.end()) return;
  if (recovered) ++it->second.attempts;
  if (--it->second.lanes > 0) return;
  if (recovered) {
    logger().Infof("[%s] handler recovered: %s after %d attempts", group, job.message.Topic, it->second.attempts);
  }
  retrying.erase(it);
}

// A message given up unfinished: the next reader of its partition gets it.
void Consumer::Shared::Dropped(Job& job) {
  if (job.attempts > 0) RetryEnded(job, false);
  job.mark->Leave();
}

void Consumer::Shared::LogEvent(const Event& ev) {
  switch (ev.kind) {
    case Event::Kind::kError:
      logger().Errorf("[%s] kafka consumer error: %s", group, ev.error);
      break;
    case Event::Kind::kNotification:
      logger().Infof("[%s] kafka consumer rebalance: %v", group, ev.notification);
      break;
    default:
      break;
  }
}

// Pauses the partitions of `taken` with too much waiting in their lanes, and
// resumes the paused ones with room again.
void Consumer::Shared::AdjustPauses(const std::vector<PartitionRef>& taken, int pauseAt, int resumeAt) {
  loop.Check();
  std::vector<PartitionRef> pause, resume;
  for (const auto& m : taken) {
    if (!m->paused.load(std::memory_order_relaxed) && m->Live() &&
        (m->buffered.load(std::memory_order_relaxed) >= pauseAt ||
         m->buffered_bytes.load(std::memory_order_relaxed) >= kPauseBytes) &&
        std::find(pause.begin(), pause.end(), m) == pause.end()) {
      pause.push_back(m);
    }
  }
  for (const auto& m : paused) {
    if (m->Live() && m->buffered.load(std::memory_order_relaxed) <= resumeAt &&
        m->buffered_bytes.load(std::memory_order_relaxed) <= kResumeBytes) {
      resume.push_back(m);
    }
  }
  // Marks of partitions given up were resumed on the way out (Client::giveBack).
  std::erase_if(paused, [](const PartitionRef& m) { return !m->Live() || !m->paused.load(); });
  client->Resume(resume);
  std::erase_if(paused, [](const PartitionRef& m) { return !m->paused.load(); });
  client->Pause(pause);
  for (const auto& m : pause) {
    if (m->paused.load()) paused.push_back(m);
  }
}

// Once a second: whether the member holds partitions with messages waiting
// and has taken and finished none of them for Options::stall_after, with no
// handler running (one that runs waits for a peer, which says so itself) and
// no lane parked (waiting for its retry); and whether it has held nothing for as
// long while its group rebalances (a member that does not re-join holds up
// every other one of an eager group). One line when either begins, one when
// it ends, and the observer's Stalled.
void Consumer::Shared::WatchStall(uint64_t taken_total, const LanePool& pool) {
  loop.Check();
  const auto now = Clock::now();
  if (now < watch.next_check) return;
  watch.next_check = now + std::chrono::seconds(1);
  const auto secs = [now](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  };
  const uint64_t progress = taken_total + finished.load(std::memory_order_relaxed);
  int64_t waiting = 0;
  std::string where;
  for (const Client::HeldLag& h : client->Lags()) {
    // A paused partition has its messages in the lanes: the workers' pace.
    if (h.mark && h.mark->paused.load(std::memory_order_relaxed)) continue;
    const int64_t n = std::max<int64_t>(h.lag, 0) + (h.mark ? h.mark->buffered.load(std::memory_order_relaxed) : 0);
    if (n <= 0) continue;
    waiting += n;
    if (!where.empty()) where += ' ';
    where += utils::Sprintf("%s[%d]", h.topic, h.partition);
  }
  // A parked lane waits for its retry (or for a peer's answer): not a stall.
  if (progress != watch.progress || waiting == 0 || pool.Running() > 0 || pool.Parked() > 0) {
    watch.progress = progress;
    watch.stuck_since = now;
    if (watch.stalled) {
      watch.stalled = false;
      logger().Infof("[%s] kafka consumer progressing again", group);
      if (member) member->Stalled(false);
    }
  } else if (!watch.stalled && now - watch.stuck_since >= options.stall_after) {
    watch.stalled = true;
    logger().Errorf("[%s] kafka consumer stalled: no message taken or finished for %d s while %d wait in %s", group,
                    secs(watch.stuck_since), waiting, where);
    if (member) member->Stalled(true);
  }
  const auto unassigned = client->UnassignedSince();
  if (unassigned == Clock::time_point()) {
    if (watch.unassigned) {
      watch.unassigned = false;
      logger().Infof("[%s] kafka consumer assigned again", group);
      if (member) member->Stalled(false);
    }
  } else if (!watch.unassigned && now - unassigned >= options.stall_after) {
    watch.unassigned = true;
    logger().Errorf("[%s] kafka consumer waiting for the group: no assignment for %d s", group, secs(unassigned));
    if (member) member->Stalled(true);
  }
}

void Consumer::Shared::Run(const std::shared_ptr<Shared>& self, int workerCount) {
  {
    // A partition is paused once kBufferedPerWorker x workerCount of its
    // messages wait in its lanes: a bound on what is taken but not started,
    // above what the workers need while a resumed partition is fetched.
    const int pauseAt = kBufferedPerWorker * workerCount;
    const int resumeAt = pauseAt * 3 / 4;
    std::shared_ptr<LoopWaker> waker = client->waker();
    LanePool::Hooks hooks;
    // The workers hold the member: one left to finish a hanging handler
    // after the stop still has what it uses.
    hooks.run = [self](Job& job) { return self->Work(job); };
    hooks.dropped = [self](Job& job) { self->Dropped(job); };
    hooks.backoff = backoff;
    hooks.room = [waker] { waker->Wake(); };
    hooks.resume_at = resumeAt;
    const bool batches = options.batch_handler && options.batch_size > 1;
    if (batches) {
      hooks.run_batch = [self](std::span<Job> jobs, std::span<const int> prev, std::span<LanePool::Outcome> out) {
        self->WorkBatch(jobs, prev, out);
      };
      hooks.batch_size = options.batch_size;
      hooks.batch_linger = options.batch_linger;
    }
    LanePool pool(workerCount, std::move(hooks));
    // A revoke takes back what its partitions have waiting, parked retries
    // among them, before it waits for their running handlers.
    client->OnRevoke([&pool](const std::vector<PartitionRef>& marks) {
      pool.TakeBack([&marks](const PartitionMark& m) {
        for (const auto& r : marks) {
          if (r.get() == &m) return true;
        }
        return false;
      });
    });
    std::vector<PartitionRef> taken;
    std::vector<Event> events;
    std::vector<Job> jobs;
    std::vector<int64_t> offsets;
    // Records of messages the workers are done with, for the next poll's
    // messages (LanePool::Submit hands them back).
    std::vector<Message> spare;
    events.reserve(kBatch);
    jobs.reserve(kBatch);
    offsets.reserve(kBatch);
    uint64_t taken_total = 0;
    watch.stuck_since = Clock::now();
    while (!ctx->Done()) {
      if (member) member->Polled();
      WatchStall(taken_total, pool);
      client->StoreMarks();
      AdjustPauses(taken, pauseAt, resumeAt);
      taken.clear();
      // The loop always polls, whatever the handlers do, so that the member
      // stays in its group: the bound on what waits is the pause of the
      // partitions, not the poll. It waits on the client for the first
      // event only and takes what else is there already, in one go; the
      // messages of topics no handler takes are passed over in the client.
      events.clear();
      client->Poll(kPollInterval, kBatch, events, &spare);
      // Whatever comes, also after a pause, goes to its lane; it is entered
      // before the next poll, so a revoke waits for it, and before it is
      // handed over. The messages come in runs of one partition, each
      // entered in one go.
      // A batch's messages are timed from here to the end of their batch.
      const Clock::time_point arrived = batches ? Clock::now() : Clock::time_point();
      size_t run = 0;  // the first job of the current run
      auto enter = [&] {
        if (run == jobs.size()) return;
        offsets.clear();
        for (size_t i = run; i < jobs.size(); ++i) offsets.push_back(jobs[i].message.Offset);
        jobs[run].mark->Enter(offsets);
        run = jobs.size();
      };
      for (Event& ev : events) {
        if (ev.kind == Event::Kind::kMessage) {
          if (taken.empty() || taken.back() != ev.mark) {
            enter();
            taken.push_back(ev.mark);
          }
          jobs.emplace_back(std::move(ev.message), std::move(ev.mark));
          jobs.back().arrived = arrived;
        } else {
          LogEvent(ev);
        }
      }
      enter();
      taken_total += jobs.size();
      pool.Submit(jobs, &spare);
      jobs.clear();
    }
    Stop(pool);
  }
  if (member && (watch.stalled || watch.unassigned)) {
    if (watch.stalled) member->Stalled(false);
    if (watch.unassigned) member->Stalled(false);
  }
  if (member) member->Stopped();
  {
    utils::MutexLock l(mu);
    stopped = true;
  }
  cv.NotifyAll();
  ctx->TaskDone();
}

void Consumer::Shared::Stop(LanePool& pool) {
  logger().Infof("[%s] kafka consumer stop", group);
  const auto start = Clock::now();
  const auto deadline = start + options.stop_timeout;
  // Messages waiting in lanes or for a retry are passed over, unfinished:
  // the next reader of their partitions gets them.
  pool.Close();
  if (dead_letter) dead_letter->Close();
  pool.TakeBack([](const PartitionMark&) { return true; });
  // Keep a quarter of the time for the commit and the close.
  const bool idle = pool.WaitIdle(start + options.stop_timeout * 3 / 4);
  if (!idle) {
    logger().Errorf("[%s] kafka consumer stop: %d handlers still running, committing what is marked so far",
                    group, pool.Running());
  }
  // Dead-letter writes acknowledged by then are marked before the commit;
  // the others stay uncommitted, for the next reader.
  if (dead_letter) dead_letter->Stop(start + options.stop_timeout * 7 / 8);
  // A handler that is still running only touches its partition's mark, which
  // nobody stores after this, and the waker, which the client's end turns
  // off; the client can be closed under it.
  // In a rebalance the commit and the leave wait behind the member's join,
  // which the broker answers only once the group has re-formed (the mock
  // cluster sometimes never): a second each then, not the stop time. What
  // is not committed comes again to the next owner, as after a crash.
  const auto bounded = [this, deadline] {
    return client->Rebalancing() ? std::min(deadline, Clock::now() + kRebalanceStopWait) : deadline;
  };
  utils::Status st = client->CommitSync(bounded());
  if (!st.ok()) logger().Errorf("[%s] kafka consumer commit error: %s", group, st.message());
  // Members of this process leave the group only once all have committed.
  ctx->ReachStopPoint();
  ctx->WaitStopPoint(deadline);
  st = client->Close(bounded());
  for (Event ev = client->Poll(std::chrono::milliseconds(0)); ev.kind != Event::Kind::kNone;
       ev = client->Poll(std::chrono::milliseconds(0))) {
    LogEvent(ev);
  }
  if (st.ok()) {
    logger().Infof("[%s] kafka consumer closed", group);
  } else {
    logger().Errorf("[%s] kafka consumer close error: %s", group, st.message());
  }
  client->OnRevoke(nullptr);
  client.reset();
  pool.Shutdown(idle);
}

bool Consumer::WaitStopped(std::chrono::nanoseconds d) const {
  utils::MutexLock l(s_->mu);
  return s_->cv.WaitFor(s_->mu, d, [this]() REQUIRES(s_->mu) { return s_->stopped; });
}

const std::string& Consumer::GroupID() const { return s_->group; }

utils::Result<ConsumerPtr> RunNewConsumer(const ContextPtr& ctx, const Config& config, ConsumerHandler h,
                                          int workerCount, const Options& options) {
  if (workerCount < 1) {
    return utils::Status::Error(utils::Sprintf("invalid worker_count %d: at least 1 is needed", workerCount));
  }
  logger().Debugf("[%s] run consumer", config.GroupID);
  if (!config.InstanceID.empty()) logger().Infof("[%s] static member %s", config.GroupID, config.InstanceID);
  std::unique_ptr<DeadLetter> dead_letter;
  if (!config.DeadLetterTopic.empty()) {
    auto d = DeadLetter::New(config, config.GroupID,
                             options.observer ? options.observer->NewDeadLetter(config.DeadLetterTopic) : nullptr);
    if (!d.ok()) return d.status();
    dead_letter = std::move(d).value();
  }
  auto client = NewConsumer(config, options);
  if (!client.ok()) return client.status();

  auto s = std::make_shared<Consumer::Shared>();
  s->dead_letter = std::move(dead_letter);
  s->ctx = ctx;
  s->client = std::move(client).value();
  s->handler = std::move(h);
  s->options = options;
  s->group = config.GroupID;
  s->observer = s->options.observer.get();
  s->member = s->client->member_observer();
  if (s->member) s->member->Started();
  ctx->AddTask();
  std::thread([s, workerCount] {
    utils::NameThisThread("kafka-loop");
    s->Run(s, workerCount);
  }).detach();
  return std::make_shared<Consumer>(s);
}

utils::Status RunMultiConsumer(const ContextPtr& ctx, const Config& config, ConsumerHandler h, int count,
                               int workerCount, const Options& options, std::vector<ConsumerPtr>* started) {
  for (int i = 0; i < count; ++i) {
    // A stop that came while earlier members were created: start no more.
    if (ctx->Done()) break;
    if (options.before_create) options.before_create(i);
    // Each member its own static id: one shared would fence the others.
    // group.instance.id in the properties is taken as kafka.instance_id
    // when that is not set.
    Config member = config;
    std::string instance = config.InstanceID;
    if (auto it = member.Properties.find("group.instance.id"); it != member.Properties.end()) {
      if (instance.empty()) instance = it->second;
      member.Properties.erase(it);
    }
    member.InstanceID = MemberInstanceID(instance, i, count);
    auto c = RunNewConsumer(ctx, member, h, workerCount, options);
    if (!c.ok()) return c.status();
    if (started) started->push_back(*c);
  }
  return utils::Status::Ok();
}

}  // namespace kafka
