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
// never marked unacknowledged. When the partition is given up or the member
// stops with the write unacknowledged, the message is left uncommitted and
// its next reader handles it again: a message may be written to the
// dead-letter topic twice.
//
// A copy keeps its key and value as they came, null (none) apart from empty.
// A copy too large for the producer (its message.max.bytes, less a margin
// for the record's framing) is cut to fit: its value is cut to the bytes
// that fit, with headers naming the cut and the whole value's size and
// SHA-256 (kDeadLetterCut and the names after it); if the key and headers
// alone do not fit, or the broker refuses a copy for its size or as invalid
// (a refusal that a retry does not change), a record of the message is
// written instead: no key, an empty value (null if the value was null), the
// dlt.* headers only, with the sizes of what was left out. The one case
// where a message gets no copy at all, the last resort: the record too is
// refused for such a reason. Then the message is logged ("dead-letter write
// dropped: ..."), counted and passed over: its partition's position moves on,
// so that one message cannot hold its partition for ever.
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
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka/config.h"
#include "kafka/message.h"
#include "kafka/observer.h"
#include "kafka/partition_mark.h"
#include "utils/mutex.h"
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

// The headers of a copy that is not whole, after those above.
inline constexpr std::string_view kDeadLetterCut = "dlt.cut";  // "value": cut to its first bytes; "record": see above
inline constexpr std::string_view kDeadLetterValueSize = "dlt.value_size";      // the whole value's size, decimal
inline constexpr std::string_view kDeadLetterValueSha256 = "dlt.value_sha256";  // its SHA-256, lower-case hex
inline constexpr std::string_view kDeadLetterKeySize = "dlt.key_size";          // record: the key's size
inline constexpr std::string_view kDeadLetterHeadersLeftOut = "dlt.headers_left_out";  // record: own headers, count

// The time as the dlt.time header gives it: 2024-05-01T09:05:03.007Z.
std::string DeadLetterTime(std::chrono::system_clock::time_point t);

// The headers of the copy of `m` that failed with `error` at `at`: the
// message's own (`m.Headers`) in their order, but for those named dlt.*,
// then the kDeadLetter* ones above.
std::vector<Header> DeadLetterHeaders(const Message& m, const utils::Status& error,
                                      std::chrono::system_clock::time_point at);

// How the copy of a message is written (see above).
struct DeadLetterCopy {
  enum class Form { kWhole, kCut, kRecord };
  Form form = Form::kWhole;
  size_t value_bytes = 0;     // the value's first bytes that are written
  std::vector<Header> notes;  // written after the message's headers
};

// The bytes a record's framing may take beyond its key, value and headers.
inline constexpr size_t kDeadLetterFraming = 512;

// The copy of `m` (its Headers: DeadLetterHeaders) that fits in `limit`
// bytes with the framing: whole, cut, or (with `record`, or when even the
// cut does not fit) the record.
DeadLetterCopy PlanDeadLetterCopy(const Message& m, size_t limit, bool record);
// The bytes of the copy's key, value and headers (each header counted with
// 10 bytes of framing), as measured against the limit.
size_t DeadLetterCopySize(const Message& m, const DeadLetterCopy& c);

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
  // `meter`, when not null, is told every outcome.
  static utils::Result<std::unique_ptr<DeadLetter>> New(const Config& config, std::string group,
                                                        std::shared_ptr<DeadLetterMeter> meter = nullptr);
  ~DeadLetter();
  DeadLetter(const DeadLetter&) = delete;
  DeadLetter& operator=(const DeadLetter&) = delete;

  const std::string& topic() const { return topic_; }

  // Writes the message the handler gave up on with `error`, and finishes it
  // on `mark` (marked) once the write is acknowledged, or leaves it
  // (PartitionMark::Leave) if its partition is given up or the writer stops
  // first. Waits while kMaxPending writes are unacknowledged, until one is or
  // the partition or the writer stops. Safe from any thread.
  void Write(Message message, PartitionRef mark, const utils::Status& error) EXCLUDES(mu_);

  // The member is stopping: a write no longer waits for room (one that finds
  // none is left at once), and failed writes are not tried again.
  void Close() EXCLUDES(mu_);
  // Waits until every write is acknowledged or `deadline` passes, then ends
  // the poll thread and the producer; what is unacknowledged then is left
  // unmarked. Writes after this are left at once. Idempotent.
  void Stop(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Writes handed over and not yet acknowledged or left.
  size_t Pending() const EXCLUDES(mu_);

 private:
  struct Entry {
    Message message;  // whole; its Headers: DeadLetterHeaders
    DeadLetterCopy copy;
    PartitionRef mark;
    int attempts = 0;             // failed writes so far
    bool in_flight = false;       // produced, waiting for its delivery report
    std::chrono::steady_clock::time_point due;  // !in_flight: when to write it again
  };
  friend struct DeadLetterCallbacks;

  DeadLetter(std::string topic, std::string group, std::shared_ptr<DeadLetterMeter> meter)
      : topic_(std::move(topic)), group_(std::move(group)), meter_(std::move(meter)) {}
  // Produces the entry; on failure it is parked for a retry.
  void produce(uint64_t id, Entry& e) REQUIRES(mu_);
  // What becomes of an entry whose write failed.
  enum class Then { kRetry, kLeave, kPass };
  // A failed write of the entry: parked for a retry (sooner in a smaller
  // form when refused for its size), left when its partition is given up or
  // the writer closes, passed over when every form is refused.
  Then failed(Entry& e, int err, std::string_view why) REQUIRES(mu_);
  void delivered(uint64_t id, int err, std::string_view why) EXCLUDES(mu_);
  void poll() EXCLUDES(mu_);
  // Takes an entry out: left, or with `pass` finished as marked without a
  // copy.
  void erase(std::map<uint64_t, Entry>::iterator it, bool pass = false) REQUIRES(mu_);
  // An entry leaves: the counts of those failing and waiting.
  void settled(const Entry& e) REQUIRES(mu_);

  const std::string topic_;
  const std::string group_;
  const std::shared_ptr<DeadLetterMeter> meter_;
  size_t limit_ = 1000000;  // the producer's message.max.bytes
  rd_kafka_s* rk_ = nullptr;
  std::thread poller_;

  mutable utils::Mutex mu_;
  utils::CondVar changed_;  // an entry went, or the writer closes
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  // Entries that failed at least once and are still pending, and the failed
  // writes since the first of them: one line when retrying starts and one
  // when it ends.
  int retrying_ GUARDED_BY(mu_) = 0;
  int retry_attempts_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point retrying_since_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;   // the poll thread ends
  bool stopped_ GUARDED_BY(mu_) = false;  // the producer is gone
};

}  // namespace kafka
