#pragma once

// Runs members of a consumer group. Each member has its own client, a loop
// thread that takes messages from it and `workerCount` worker threads that
// call the handler, never more than `workerCount` handlers running.
//
// Order: the loop thread puts each message in a lane, the lane of its key
// within its partition (the partition's own lane when it has no key). A lane
// runs one message at a time in offset order; different lanes run side by
// side, and a free worker takes the head of a ready lane, never waiting on a
// busy one (worker_pool.h). The loop takes what the client has fetched in
// one go, and hands it to the lanes under one lock; a message of a topic that
// Options::routes refuses never reaches a lane: the loop passes it over as
// soon as it is taken, as a handler's false flag would.
//
// What is committed: a partition's position is the lowest offset the member
// has taken and not finished; a message is finished when its handler returned
// and it is done with, marked (commit flag true) or passed over (flag false).
// A passed-over message is committed only once a later message of its
// partition is marked (partition_mark.h). Positions never move back. The
// client commits the stored positions every second, and the member commits
// synchronously when it gives partitions up and when it stops;
// Options::on_committed hears of each success.
//
// Retry: a result for which WantsRetry holds (a transient failure) is neither
// marked nor passed over: the message goes back to the head of its lane,
// which waits from 100 ms, doubling per attempt, up to 5 s (with jitter),
// holding its key and so its partition's position, while other lanes and
// partitions go on. A waiting lane holds no worker thread. One line is logged
// per member and topic when retrying starts ("[group] handler retrying: topic
// error") and one when the last retried message is done ("[group] handler
// recovered: topic after N attempts"), none per attempt, and no handler error
// line for the retried runs.
//
// Staying in the group: the loop thread polls the client every 100 ms at the
// longest, whatever the handlers do, so that no stall of a handler exceeds
// the client's maximum poll interval. What is taken and not started is
// bounded instead per partition: a partition is paused once 64 x workerCount
// of its messages (or 4 MiB of their values) wait in its lanes, and resumed
// once a quarter of that has started. The bound is per partition so that
// one stalled partition never holds the others back, and generous because a
// pause costs the client's prefetched messages of the partition, fetched
// again after the resume, which can take as long as the broker holds a fetch
// (the rest in the lanes keeps the workers busy meanwhile). Messages the client hands over after the pause
// still go to their lanes. A partition given up is resumed on its way out,
// and one assigned anew starts unpaused.
//
// Dead letters: with Config::DeadLetterTopic set, a message whose result is
// a final error (not ok, WantsRetry false) is not finished when its handler
// returns but handed to the member's dead-letter writer (dead_letter.h),
// which marks it once the write there is acknowledged; until then it holds
// its partition's position, while its lane goes on. Without the topic it is
// marked or passed over as its commit flag says.
//
// Batches: with Options::batch_size above 1 and Options::batch_handler set,
// a worker takes the ready heads of many lanes (and more of their queued
// messages, in lane order), up to batch_size, and calls the batch handler
// once for them (worker_pool.h: how long it waits for a fuller batch). Each
// entry's result is then handled in the batch's order exactly as a
// handler's result for the message: marked or passed over, retried after its
// back-off, parked for its wait, its lines logged and its outcome counted.
// An entry not ran, and one after an entry of its lane that did not finish,
// is none of that: it goes back to the head of its lane, ready at once. A
// batch's messages are running ones: a revoke or a stop lets the batch end
// and passes over what it did not finish. The observer hears of each batch
// (its size and time) and, per message finished, of the time from its
// arrival at the member to the end of its batch.
//
// A member that gives partitions up in a rebalance takes back their messages
// not yet started (waiting retries among them), lets their running handlers
// finish (up to Options::revoke_timeout) and has the positions committed
// before the next owner reads them, so that no finished message is handled
// again by the next owner and every unfinished one is.
//
// The context is the stop: when it ends, each member stops taking messages,
// passes over those waiting (in lanes or for a retry), lets its running
// handlers finish, commits its positions and leaves the group, within
// Options::stop_timeout. Each running member counts as a task of the context
// (Context::WaitTasks) until then.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kafka/client.h"
#include "kafka/config.h"
#include "kafka/context.h"
#include "kafka/handler.h"
#include "utils/status.h"

namespace kafka {

// A started member.
class Consumer {
 public:
  struct Shared;
  explicit Consumer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // Waits until the member has finished its stop, or the time is up; true
  // when it has.
  bool WaitStopped(std::chrono::nanoseconds d) const;
  const std::string& GroupID() const;

 private:
  std::shared_ptr<Shared> s_;
};

using ConsumerPtr = std::shared_ptr<Consumer>;

// Starts one member. Logs "[%s] run consumer", creates its client (the
// errors of NewConsumer) and starts its loop. A workerCount below 1 is refused.
utils::Result<ConsumerPtr> RunNewConsumer(const ContextPtr& ctx, const Config& config, ConsumerHandler h,
                                          int workerCount, const Options& options = {});

// Starts `count` members one after another and stops at the first that fails,
// returning its error; members started before it keep running. A count of 0 or
// less starts nothing and is no error. `started`, when given, receives every
// member started.
utils::Status RunMultiConsumer(const ContextPtr& ctx, const Config& config, ConsumerHandler h, int count,
                               int workerCount, const Options& options = {},
                               std::vector<ConsumerPtr>* started = nullptr);

}  // namespace kafka
