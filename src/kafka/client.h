#pragma once

// The consumer-group client: one librdkafka high-level consumer, joined to the
// group and subscribed to the topics of a Config. It delivers what the member
// loop waits for (messages, consumer errors, rebalance notifications) through
// one Poll, and keeps the marked positions of the partitions it holds.
//
// Everything but the marks' Finish/Leave and LoopWaker::Wake is for the
// member's loop thread only.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/config.h"
#include "kafka/message.h"
#include "kafka/notification.h"
#include "kafka/observer.h"
#include "kafka/partition_mark.h"
#include "utils/mutex.h"
#include "utils/status.h"

struct rd_kafka_s;
struct rd_kafka_topic_partition_list_s;
struct rd_kafka_queue_s;
struct rd_kafka_message_s;

namespace kafka {

// Knobs of the runner beyond the consumer section. The defaults are the
// service's; tests shorten the waits.
struct Options {
  // How long creating a consumer waits for a broker to answer.
  std::chrono::milliseconds connect_timeout{10000};
  // How long a stopping member may take to let its handlers finish, commit its
  // marked offsets and leave the group.
  std::chrono::milliseconds stop_timeout{10000};
  // How long a member giving partitions up in a rebalance waits for the
  // handlers of their messages to finish before it commits their positions.
  // Well inside the group's session and rebalance time-outs.
  std::chrono::milliseconds revoke_timeout{5000};
  // Client settings put over the runner's own (librdkafka property names).
  std::map<std::string, std::string> settings;
  // Called by RunMultiConsumer before it creates member `index` (from 0).
  // Tests use it to take the brokers away while one member is created.
  std::function<void(int index)> before_create;
  // Called for each partition whose offset commit succeeded (the client's
  // periodic commits and the member's own synchronous ones alike), with the
  // committed position: every message of the partition below it is done
  // with. Called on the member's loop thread, which also keeps the member in
  // its group: it must return quickly (hand longer work to another thread),
  // never block for long.
  std::function<void(const std::string& topic, int32_t partition, int64_t committed)> on_committed;
  // Whether the handler takes messages of the topic (the full name, as the
  // client reports it). A message of a topic it refuses is passed over on the
  // loop thread as soon as it is taken, never handed to a worker: finished
  // with the commit flag false, the same as a handler that returned so for
  // it. Called on the loop thread for every message taken, so it must be
  // quick and must not block. Empty: every message goes to the handler.
  std::function<bool(std::string_view topic)> routes;
  // Whether the handler reads Message::Headers. False: a message reaches it
  // without its headers (Headers empty), which saves the client's parse of
  // each record's header block (a block of its own allocated and freed per
  // message, even for a record without headers). The dead-letter writer
  // needs them: with Config::DeadLetterTopic set they are copied whatever
  // this says (and the handler sees them too).
  bool handler_headers = true;
  // How long a member may hold partitions with messages waiting and make no
  // progress (take or finish none) before it says so, or go without an
  // assignment while its group rebalances: a line and the observer's
  // MemberObserver::Stalled. Not counted: a member whose handlers are
  // running (waiting for a peer) or whose messages wait for their retry.
  std::chrono::milliseconds stall_after{30000};
  // Hears of the members, their messages and their clients' statistics (the
  // service's metrics); none: nothing is counted. With it, the client
  // reports its statistics every Observer::StatisticsInterval() (the
  // setting statistics.interval.ms, which kafka.properties may override).
  std::shared_ptr<Observer> observer;
  // Batches: with batch_size above 1 and a batch_handler, a worker takes the
  // ready heads of many lanes (several queued messages of one lane may come
  // together, in order), up to batch_size messages, waiting at most
  // batch_linger for more to become ready while no other worker could start
  // one, and calls batch_handler once for them instead of the handler once
  // per message. Each entry's result is then handled as the handler's would
  // be. With batch_size 1 or less, or no batch_handler, the handler runs per
  // message.
  int batch_size = 1;
  std::chrono::milliseconds batch_linger{5};
  BatchHandler batch_handler;
};

// Wakes the member's loop thread out of its wait on the client, from any
// thread; does nothing once the client is gone.
class LoopWaker {
 public:
  void Wake();
  // The client's side: the queue to wake, and its end (the handle is
  // destroyed here, under the lock that Wake takes).
  void Attach(rd_kafka_queue_s* q);
  void Detach();

 private:
  utils::Mutex mu_;
  rd_kafka_queue_s* queue_ GUARDED_BY(mu_) = nullptr;  // the consumer queue; null once closed
};

struct Event {
  enum class Kind { kNone, kMessage, kError, kNotification };
  Kind kind = Kind::kNone;
  Message message;       // kMessage
  PartitionRef mark;     // kMessage: the mark of the message's partition
  std::string error;     // kError: the client's message
  std::shared_ptr<const Notification> notification;  // kNotification
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next event, waiting up to `timeout`; kind kNone when none came.
  // Messages of partitions the member no longer holds are passed over. The
  // taker of a message enters it on its mark (PartitionMark::Enter) before it
  // polls again, so that a revoke waits for it.
  Event Poll(std::chrono::milliseconds timeout);
  // The same for every event there is: waits up to `timeout` for the first,
  // then takes the messages the client has fetched already, at most `max`
  // in all, and appends the events to `out` (errors and rebalances the
  // polls raised first, then the messages in the order delivered). Messages
  // of partitions no longer held are passed over, and so are those of topics
  // Options::routes refuses: nothing holds or moves a position for them.
  // The messages are copied into records taken from the back of `spare`
  // while it has any (records used before, whose buffers are reused), into
  // fresh ones after.
  void Poll(std::chrono::milliseconds timeout, size_t max, std::vector<Event>& out,
            std::vector<Message>* spare = nullptr);

  // Stores the raised positions of held partitions for the next commit.
  void StoreMarks();
  // Stops / restarts fetching the partitions. Messages the client fetched
  // before a pause may still come out of Poll; a partition assigned anew is
  // not paused.
  void Pause(const std::vector<PartitionRef>& marks);
  void Resume(const std::vector<PartitionRef>& marks);
  // Called on the loop thread inside Poll with the marks of partitions being
  // given up (revoked or lost), once their revoking flag is up and before
  // the client waits for their running messages: the taker of their messages
  // gives back those not started.
  void OnRevoke(std::function<void(const std::vector<PartitionRef>&)> f) { on_revoke_ = std::move(f); }
  const std::shared_ptr<LoopWaker>& waker() const { return waker_; }
  // Commits the stored positions and waits for the answer until `deadline`.
  utils::Status CommitSync(std::chrono::steady_clock::time_point deadline);
  // Leaves the group (giving up the partitions, committing what is stored)
  // and waits until `deadline`. Events of the close are reported on the way.
  utils::Status Close(std::chrono::steady_clock::time_point deadline);

  // A held partition and the messages waiting in it beyond the member's
  // position, as the client's last statistics said (-1: not known yet).
  struct HeldLag {
    std::string topic;
    int32_t partition = -1;
    int64_t lag = -1;
    PartitionRef mark;  // null when the member has taken nothing of it yet
  };
  std::vector<HeldLag> Lags() const;
  // Since when the member has held nothing while its group assigns
  // partitions (since its start, or since a rebalance took all it held);
  // the epoch while it holds some or the group gave it none.
  std::chrono::steady_clock::time_point UnassignedSince() const { return unassigned_since_; }

  // Whether the member is in a rebalance as far as it can tell: it holds
  // nothing while its group assigns, its last statistics showed a join under
  // way, or a commit was refused for a rebalance since its last assignment.
  // Requests to the group's coordinator then wait behind the member's join,
  // which the broker answers only once the group has re-formed.
  bool Rebalancing() const;

  const Config& config() const { return config_; }
  // The member's observer (Options::observer); null without one.
  const std::shared_ptr<MemberObserver>& member_observer() const { return member_; }

 private:
  friend utils::Result<std::unique_ptr<Client>> NewConsumer(const Config& config, const Options& options);
  explicit Client(Config config) : config_(std::move(config)) {}

  friend struct ClientCallbacks;  // librdkafka's callbacks, in client.cc
  void statistics(std::string_view json);
  // `deadline` bounds the wait for the handlers of revoked partitions.
  void rebalance(int err, rd_kafka_topic_partition_list_s* parts, std::chrono::steady_clock::time_point deadline);
  // `lost`: the assignment was lost, nothing of it can be committed.
  void revoke(const PartitionsByTopic& given, std::chrono::steady_clock::time_point deadline, bool lost);
  // Whether the group runs the cooperative (incremental) protocol.
  bool cooperative() const;
  void unassign(rd_kafka_topic_partition_list_s* parts);
  void destroy();
  void pushError(std::string text);
  void committed(const rd_kafka_topic_partition_list_s* offsets);
  void giveBack(const std::vector<PartitionRef>& marks);
  // Turns a message of a poll into an event of `out`, or passes it over.
  void take(rd_kafka_message_s* m, std::vector<Event>& out, std::vector<Message>* spare);

  Config config_;
  std::chrono::milliseconds revoke_timeout_{0};
  std::function<void(const std::string&, int32_t, int64_t)> on_committed_;
  std::function<void(const std::vector<PartitionRef>&)> on_revoke_;
  std::function<bool(std::string_view)> routes_;
  bool headers_ = true;  // whether messages are given their headers
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<MemberObserver> member_;
  std::map<std::pair<std::string, int32_t>, int64_t> reported_;  // last position given to on_committed_
  std::shared_ptr<LoopWaker> waker_ = std::make_shared<LoopWaker>();
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_queue_s* queue_ = nullptr;  // the consumer queue, for taking fetched messages in one call
  std::vector<rd_kafka_message_s*> batch_;
  // The partition of the last message taken, whether it is held and its
  // mark: the messages of a poll come in runs of one partition. Cleared
  // before and after the messages of each poll are taken, so that it never
  // outlives a rebalance.
  struct LastPartition {
    const void* topic = nullptr;  // the client's topic handle
    int32_t partition = -1;
    bool held = false;
    PartitionRef mark;
  } last_;
  bool closed_ = false;
  bool closing_ = false;  // inside Close: a revoke does not wait for handlers
  bool destroyable_ = true;  // false when a close did not finish: destroying would block
  std::deque<Event> pending_;  // errors and notifications raised by callbacks inside a poll
  MarkTable marks_;
  PartitionsByTopic held_;      // the current assignment
  PartitionsByTopic revoked_;   // given up since the last assignment
  std::map<std::pair<std::string, int32_t>, int64_t> lags_;  // consumer_lag of the last statistics
  std::chrono::steady_clock::time_point unassigned_since_;
  bool sticky_ = false;         // the strategy is cooperative-sticky
  bool assigned_once_ = false;  // an assignment came (even an empty one)
  bool joining_ = false;               // the last statistics' join state was not steady
  bool refused_in_rebalance_ = false;  // a commit was refused for a rebalance since the last assignment
  // The one thread the comment at the top allows.
  utils::ThreadRole loop_{"a member's loop thread (its client)"};
};

// The settings the runner gives the client on top of its defaults, with the
// brokers and the group, then the configuration's properties, then the
// options' settings (the record "invalid consumer config" shows, secret
// values masked).
std::map<std::string, std::string> ConsumerSettings(const Config& config, const Options& options = {});

// Makes a consumer for the brokers, group and topics of `config`. Fails with
// "invalid consumer config. data: %v. err: %v" when the client rejects the
// settings or the configuration's properties override one the runner depends
// on (RefusedSetting), and with "failed to create kafka consumer: %s" when no broker
// answers within the connect time-out or the subscription fails.
utils::Result<std::unique_ptr<Client>> NewConsumer(const Config& config, const Options& options = {});

}  // namespace kafka
