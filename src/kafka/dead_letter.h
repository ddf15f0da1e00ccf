#pragma once

// The dead-letter topic of a member: where a message goes that its handler
// gave up on (a final error, one the runner does not retry), so that an
// operator can look at it and replay it.
//
// The message is produced there with its key, its value, its own headers and
// headers naming where it came from and why it failed (the kDeadLetter*
// names below). Its offset is marked on its partition only once the broker
// has acknowledged the write (a delivery report without error, every in-sync
// replica having it); until then it holds its partition's position like a
// running message, and a revoke of the partition waits for it as for one.
// A write that fails is tried again after a pause, from 100 ms doubling up
// to 5 s (with jitter), for as long as the member holds the partition; it is
// never dropped and never marked unacknowledged. When the partition is given
// up or the member stops with the write unacknowledged, the message is left
// uncommitted and its next reader handles it again: a message may be written
// to the dead-letter topic twice, never zero times.
//
// One producer per member (librdkafka, idempotent, acks=all), with its own
// poll thread serving the delivery reports and the retries. Not the member's
// loop thread: a revoke waits on that thread, inside the consumer's poll,
// for the partition's unfinished messages, unacknowledged writes among them,
// and only another thread can hear their acknowledgements meanwhile; nor the
// workers, which never wait for a broker. Workers hand messages over with
// Write and go on; at most kMaxPending messages (or kMaxPendingBytes of them)
// wait for their acknowledgement at once, beyond which Write waits for room,
// so a dead-letter topic that does not take writes slows the member down
// instead of filling its memory.
//
// Stop order: the member closes it when it begins to stop (Close), lets its
// workers finish, then stops it (Stop: waits up to a deadline for the writes
// in flight, so that those acknowledged are marked before the member's last
// commit, ends the poll thread and the producer) and commits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka/config.h"
#include "kafka/message.h"
#include "kafka/partition_mark.h"
#include "utils/status.h"

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace kafka {

// The headers a dead-lettered message carries, after its own (the message's
// own headers under these names are left out, so a message that fails again
// after a replay names its latest failure only). Values are text.
inline constexpr std::string_view kDeadLetterTopic = "dlt.topic";          // the topic it was read from
inline constexpr std::string_view kDeadLetterPartition = "dlt.partition";  // its partition, decimal
inline constexpr std::string_view kDeadLetterOffset = "dlt.offset";        // its offset, decimal
inline constexpr std::string_view kDeadLetterError = "dlt.error";          // the error's text (first 1,024 bytes)
inline constexpr std::string_view kDeadLetterErrorKind = "dlt.error_kind";  // utils::CodeName of its kind
inline constexpr std::string_view kDeadLetterTime = "dlt.time";  // when the handler gave up, ISO-8601 UTC

// The time as the dlt.time header gives it: 2024-05-01T09:05:03.007Z.
std::string DeadLetterTime(std::chrono::system_clock::time_point t);

// The dead-letter producer's settings: the brokers, the configuration's
// properties that apply to a producer (security, client.id and the like;
// the consumer's own ones left out), then the producer's own.
std::map<std::string, std::string> DeadLetterSettings(const Config& config);

class DeadLetter {
 public:
  // Messages (and their bytes) waiting for their acknowledgement at most.
  static constexpr size_t kMaxPending = 1024;
  static constexpr int64_t kMaxPendingBytes = 64 << 20;

  // Makes the producer for config.DeadLetterTopic and starts its poll
  // thread; `group` tags its log lines. Fails with "invalid dead-letter
  // producer config. data: %v. err: %v" when the client rejects the settings
  // or they override one the writes depend on, and when the dead-letter
  // topic is one the member consumes (its messages would come back).
  static utils::Result<std::unique_ptr<DeadLetter>> New(const Config& config, std::string group);
  ~DeadLetter();
  DeadLetter(const DeadLetter&) = delete;
  DeadLetter& operator=(const DeadLetter&) = delete;

  const std::string& topic() const { return topic_; }

  // Writes the message the handler gave up on with `error`, and finishes it
  // on `mark` (marked) once the write is acknowledged, or leaves it
  // (PartitionMark::Leave) if its partition is given up or the writer stops
  // first. Waits while kMaxPending writes are unacknowledged, until one is or
  // the partition or the writer stops. Safe from any thread.
  void Write(Message message, PartitionRef mark, const utils::Status& error);

  // The member is stopping: a write no longer waits for room (one that finds
  // none is left at once), and failed writes are not tried again.
  void Close();
  // Waits until every write is acknowledged or `deadline` passes, then ends
  // the poll thread and the producer; what is unacknowledged then is left
  // unmarked. Writes after this are left at once. Idempotent.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // Writes handed over and not yet acknowledged or left.
  size_t Pending() const;

 private:
  struct Entry {
    Message message;
    std::vector<Header> headers;  // all of them, the message's own first
    PartitionRef mark;
    int attempts = 0;             // failed writes so far
    bool in_flight = false;       // produced, waiting for its delivery report
    std::chrono::steady_clock::time_point due;  // !in_flight: when to write it again
  };
  friend struct DeadLetterCallbacks;

  DeadLetter(std::string topic, std::string group) : topic_(std::move(topic)), group_(std::move(group)) {}
  // Produces the entry (under mu_); on failure it is parked for a retry.
  void produce(uint64_t id, Entry& e);
  // A failed write of the entry: parked for a retry, or left (returned
  // true) when its partition is given up or the writer closes.
  bool failed(Entry& e, std::string_view why);
  void delivered(uint64_t id, int err, std::string_view why);
  void poll();
  // Takes an entry out (under mu_).
  void erase(std::map<uint64_t, Entry>::iterator it);

  const std::string topic_;
  const std::string group_;
  rd_kafka_s* rk_ = nullptr;
  std::thread poller_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // an entry went, or the writer closes
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  int64_t bytes_ = 0;
  // Entries that failed at least once and are still pending, and the failed
  // writes since the first of them: one line when retrying starts and one
  // when it ends.
  int retrying_ = 0;
  int retry_attempts_ = 0;
  bool closing_ = false;
  bool ending_ = false;   // the poll thread ends
  bool stopped_ = false;  // the producer is gone
};

}  // namespace kafka
