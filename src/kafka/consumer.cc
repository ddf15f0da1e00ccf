#include "kafka/consumer.h"

#include <exception>
#include <thread>
#include <utility>

#include "kafka/logger.h"
#include "kafka/worker_pool.h"
#include "utils/format.h"

namespace kafka {

namespace {

using Clock = std::chrono::steady_clock;

// How long the loop waits on the client or for room in the pool before it
// looks at the context and stores raised positions again.
constexpr std::chrono::milliseconds kPollInterval{100};

// Messages waiting for a worker, per worker.
constexpr int kBacklogPerWorker = 2;

struct Job {
  Message message;
  PartitionRef mark;
};

}  // namespace

struct Consumer::Shared {
  ContextPtr ctx;
  std::unique_ptr<Client> client;
  ConsumerHandler handler;
  Options options;
  std::string group;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  void Run(int workerCount);
  void Stop(WorkerPool<Job>& pool);
  void LogEvent(const Event& ev);
};

namespace {

// Leaves the job's mark on every way out.
struct Leave {
  PartitionMark& mark;
  ~Leave() { mark.Leave(); }
};

void work(const ConsumerHandler& h, const Context& ctx, Job& job) {
  Leave leave{*job.mark};
  // A message that waited for a worker while the member stopped or began to
  // give its partition up is passed over: it is not marked, and the next
  // reader of the partition gets it.
  if (ctx.Done() || job.mark->Revoking()) return;
  HandlerResult r;
  try {
    r = h(job.message);
  } catch (const std::exception& e) {
    // A handler that throws must not end the process; its message stays unmarked.
    r = HandlerResult{false, utils::Status::Error(e.what())};
  } catch (...) {
    r = HandlerResult{false, utils::Status::Error("unknown exception")};
  }
  if (!r.error.ok()) {
    const utils::Bytes& v = job.message.Value;
    logger().Errorf("[%s] handler error: %s, data: %v (%s)", job.message.Topic, r.error.message(), v, v);
  }
  if (r.commit) job.mark->Mark(job.message.Offset);
}

}  // namespace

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

void Consumer::Shared::Run(int workerCount) {
  {
    // Beside the running handlers twice as many messages wait for a worker.
    // The loop tops the backlog up when half of it is gone, so the workers
    // have about one handler's time of work in hand while the loop thread
    // wakes up, even on a busy machine.
    WorkerPool<Job> pool(workerCount, kBacklogPerWorker * workerCount,
                         [h = handler, c = ctx](Job& job) { work(h, *c, job); });
    while (!ctx->Done()) {
      client->StoreMarks();
      // Take messages only while the workers and their backlog have room.
      int room = pool.WaitRoom(kPollInterval);
      // Wait on the client for the first message only; take what else is
      // there already.
      for (int taken = 0; taken < room && !ctx->Done();) {
        Event ev = client->Poll(taken == 0 ? kPollInterval : std::chrono::milliseconds(0));
        if (ev.kind == Event::Kind::kNone) break;
        if (ev.kind == Event::Kind::kMessage) {
          ev.mark->Enter();
          pool.Submit(Job{std::move(ev.message), std::move(ev.mark)});
          ++taken;
        } else {
          LogEvent(ev);
        }
      }
    }
    Stop(pool);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stopped = true;
  }
  cv.notify_all();
  ctx->TaskDone();
}

void Consumer::Shared::Stop(WorkerPool<Job>& pool) {
  logger().Infof("[%s] kafka consumer stop", group);
  const auto start = Clock::now();
  const auto deadline = start + options.stop_timeout;
  // Keep a quarter of the time for the commit and the close.
  const bool idle = pool.WaitIdle(start + options.stop_timeout * 3 / 4);
  if (!idle) {
    logger().Errorf("[%s] kafka consumer stop: %d handlers still running, committing what is marked so far",
                    group, pool.InFlight());
  }
  // A handler that is still running only touches its partition's mark, which
  // nobody stores after this; the client can be closed under it.
  utils::Status st = client->CommitSync(deadline);
  if (!st.ok()) logger().Errorf("[%s] kafka consumer commit error: %s", group, st.message());
  // Members of this process leave the group only once all have committed.
  ctx->ReachStopPoint();
  ctx->WaitStopPoint(deadline);
  st = client->Close(deadline);
  for (Event ev = client->Poll(std::chrono::milliseconds(0)); ev.kind != Event::Kind::kNone;
       ev = client->Poll(std::chrono::milliseconds(0))) {
    LogEvent(ev);
  }
  if (st.ok()) {
    logger().Infof("[%s] kafka consumer closed", group);
  } else {
    logger().Errorf("[%s] kafka consumer close error: %s", group, st.message());
  }
  client.reset();
  pool.Shutdown(idle);
}

bool Consumer::WaitStopped(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_for(l, d, [this] { return s_->stopped; });
}

const std::string& Consumer::GroupID() const { return s_->group; }

utils::Result<ConsumerPtr> RunNewConsumer(const ContextPtr& ctx, const Config& config, ConsumerHandler h,
                                          int workerCount, const Options& options) {
  if (workerCount < 1) {
    return utils::Status::Error(utils::Sprintf("invalid worker_count %d: at least 1 is needed", workerCount));
  }
  logger().Debugf("[%s] run consumer", config.GroupID);
  auto client = NewConsumer(config, options);
  if (!client.ok()) return client.status();

  auto s = std::make_shared<Consumer::Shared>();
  s->ctx = ctx;
  s->client = std::move(client).value();
  s->handler = std::move(h);
  s->options = options;
  s->group = config.GroupID;
  ctx->AddTask();
  std::thread([s, workerCount] { s->Run(workerCount); }).detach();
  return std::make_shared<Consumer>(s);
}

utils::Status RunMultiConsumer(const ContextPtr& ctx, const Config& config, ConsumerHandler h, int count,
                               int workerCount, const Options& options, std::vector<ConsumerPtr>* started) {
  for (int i = 0; i < count; ++i) {
    // A stop that came while earlier members were created: start no more.
    if (ctx->Done()) break;
    if (options.before_create) options.before_create(i);
    auto c = RunNewConsumer(ctx, config, h, workerCount, options);
    if (!c.ok()) return c.status();
    if (started) started->push_back(*c);
  }
  return utils::Status::Ok();
}

}  // namespace kafka
