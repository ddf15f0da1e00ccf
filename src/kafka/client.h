#pragma once

// The consumer-group client: one librdkafka high-level consumer, joined to the
// group and subscribed to the topics of a Config. It delivers what the member
// loop waits for (messages, consumer errors, rebalance notifications) through
// one Poll, and keeps the marked positions of the partitions it holds.
//
// Everything but PartitionMark::Mark is for the member's loop thread only.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kafka/config.h"
#include "kafka/message.h"
#include "kafka/notification.h"
#include "kafka/partition_mark.h"
#include "utils/status.h"

struct rd_kafka_s;
struct rd_kafka_topic_partition_list_s;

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
  // Called on the member's loop thread per partition after a successful
  // commit, with the committed position.
  std::function<void(const std::string& topic, int32_t partition, int64_t committed)> on_committed;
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

  // Stores the raised positions of held partitions for the next commit.
  void StoreMarks();
  // Commits the stored positions and waits for the answer until `deadline`.
  utils::Status CommitSync(std::chrono::steady_clock::time_point deadline);
  // Leaves the group (giving up the partitions, committing what is stored)
  // and waits until `deadline`. Events of the close are reported on the way.
  utils::Status Close(std::chrono::steady_clock::time_point deadline);

  const Config& config() const { return config_; }

 private:
  friend utils::Result<std::unique_ptr<Client>> NewConsumer(const Config& config, const Options& options);
  explicit Client(Config config) : config_(std::move(config)) {}

  friend struct ClientCallbacks;  // librdkafka's callbacks, in client.cc
  // `deadline` bounds the wait for the handlers of revoked partitions.
  void rebalance(int err, rd_kafka_topic_partition_list_s* parts, std::chrono::steady_clock::time_point deadline);
  void revoke(const PartitionsByTopic& given, std::chrono::steady_clock::time_point deadline);
  void destroy();
  void pushError(std::string text);

  Config config_;
  std::chrono::milliseconds revoke_timeout_{0};
  std::function<void(const std::string& topic, int32_t partition, int64_t committed)> on_committed_;
  void reportCommitted(const rd_kafka_topic_partition_list_s* offsets);
  rd_kafka_s* rk_ = nullptr;
  bool closed_ = false;
  bool closing_ = false;  // inside Close: a revoke does not wait for handlers
  bool destroyable_ = true;  // false when a close did not finish: destroying would block
  std::deque<Event> pending_;  // errors and notifications raised by callbacks inside a poll
  MarkTable marks_;
  PartitionsByTopic held_;      // the current assignment
  PartitionsByTopic revoked_;   // given up since the last assignment
};

// The settings the runner gives the client on top of its defaults, with the
// brokers and the group (the record "invalid consumer config" shows).
std::map<std::string, std::string> ConsumerSettings(const Config& config, const Options& options = {});

// Makes a consumer for the brokers, group and topics of `config`. Fails with
// "invalid consumer config. data: %v. err: %v" when the client rejects the
// settings, and with "failed to create kafka consumer: %s" when no broker
// answers within the connect time-out or the subscription fails.
utils::Result<std::unique_ptr<Client>> NewConsumer(const Config& config, const Options& options = {});

}  // namespace kafka
