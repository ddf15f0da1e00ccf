#pragma once

// Runs members of a consumer group. Each member has its own client, a loop
// thread that takes messages from it and `workerCount` worker threads that
// call the handler, never more than `workerCount` handlers running; up to
// twice `workerCount` more messages wait for a worker so that a worker that
// finishes starts the next one at once. A message's offset is marked when the
// handler gives the commit flag true.
//
// A member that gives partitions up in a rebalance passes over their messages
// still waiting, lets their running handlers finish (up to
// Options::revoke_timeout) and has the positions committed before the next
// owner reads them, so that no message is handled by both.
//
// The context is the stop: when it ends, each member stops taking messages,
// lets its in-flight handlers finish, commits its marked offsets and leaves
// the group, within Options::stop_timeout. Each running member counts as a
// task of the context (Context::WaitTasks) until then.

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
