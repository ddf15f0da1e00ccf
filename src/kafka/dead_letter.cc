#include "kafka/dead_letter.h"

#include <librdkafka/rdkafka.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <sstream>

#include "kafka/logger.h"
#include "utils/format.h"
#include "utils/thread_name.h"

namespace kafka {

namespace {

using Clock = std::chrono::steady_clock;

// What a secret setting shows in the error of a rejected configuration.
constexpr std::string_view kSettingMask = "******";

// The error text a dead-lettered message carries at most, as the handler
// error line shows at most of the value.
constexpr size_t kErrorBytes = 1024;

// The longest the poll thread waits for delivery reports before it looks at
// the writes due again and at its end.
constexpr int kPollMs = 100;

// The pause before write number attempts+1 of a message: from 100 ms,
// doubling per failure, up to 5 s, drawn from its upper half so that writes
// failing together spread out (the back-off of the handlers' retries).
std::chrono::milliseconds backoff(int attempts) {
  int64_t ms = 100;
  for (int i = 1; i < attempts && ms < 5000; ++i) ms *= 2;
  ms = std::min<int64_t>(ms, 5000);
  thread_local std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(ms / 2, ms)(rng));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(',');
    out.append(s);
  }
  return out;
}

// The client settings that only a consumer takes, as this librdkafka build
// lists them (its table of properties marks each for consumers, producers
// or both). Given to a producer they would only be warned about; they are
// left out instead.
const std::set<std::string>& consumerOnlySettings() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f) return out;
    rd_kafka_conf_properties_show(f);
    std::fclose(f);
    std::istringstream in(std::string(buf, size));
    std::free(buf);
    // Rows: "name | C/P | range | default | importance | description".
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find('|');
      if (a == std::string::npos) continue;
      size_t b = line.find('|', a + 1);
      if (b == std::string::npos) continue;
      if (trimmed(std::string_view(line).substr(a + 1, b - a - 1)) == "C") {
        out.insert(trimmed(std::string_view(line).substr(0, a)));
      }
    }
    return out;
  }();
  return names;
}

// Why the dead-letter producer refuses `value` for setting `key` from the
// configuration; empty when it takes it.
std::string refusedSetting(std::string_view key, std::string_view value) {
  const std::string k = lower(trimmed(key));
  const std::string v = lower(trimmed(value));
  if (k == "enable.idempotence" && v != "true") {
    return "kafka.properties: enable.idempotence cannot be turned off: a retried dead-letter write must not be "
           "written twice";
  }
  if ((k == "acks" || k == "request.required.acks") && v != "all" && v != "-1") {
    return "kafka.properties: " + std::string(key) +
           " cannot be overridden: a dead-letter write counts once every in-sync replica has it";
  }
  if (k == "transactional.id") {
    return "kafka.properties: transactional.id cannot be used: the dead-letter producer is not transactional";
  }
  return {};
}

// Refusals of a write that a retry of the same bytes does not change: the
// copy is too large for the producer or the broker, or not a valid record.
bool refusedForGood(int err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE:
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
      return true;
    default:
      return false;
  }
}

utils::Bytes text(std::string_view s) { return utils::Bytes(s.begin(), s.end()); }

std::string sha256Hex(const utils::Bytes& v) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(v.data(), v.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool ours(const Header& h) { return h.Key.starts_with("dlt."); }

size_t headerBytes(const Header& h) { return h.Key.size() + h.Value.size() + 10; }

std::string where(const Message& m) { return utils::Sprintf("%s/%d@%d", m.Topic, m.Partition, m.Offset); }

}  // namespace

std::vector<Header> DeadLetterHeaders(const Message& m, const utils::Status& error,
                                      std::chrono::system_clock::time_point at) {
  std::vector<Header> out;
  out.reserve(m.Headers.size() + 6);
  for (const auto& h : m.Headers) {
    if (!ours(h)) out.push_back(h);
  }
  const std::string& why = error.message();
  out.push_back({std::string(kDeadLetterTopic), text(m.Topic)});
  out.push_back({std::string(kDeadLetterPartition), text(std::to_string(m.Partition))});
  out.push_back({std::string(kDeadLetterOffset), text(std::to_string(m.Offset))});
  out.push_back({std::string(kDeadLetterError), text(std::string_view(why).substr(0, kErrorBytes))});
  out.push_back({std::string(kDeadLetterErrorKind), text(utils::CodeName(error.code()))});
  out.push_back({std::string(kDeadLetterTime), text(DeadLetterTime(at))});
  return out;
}

size_t DeadLetterCopySize(const Message& m, const DeadLetterCopy& c) {
  const bool record = c.form == DeadLetterCopy::Form::kRecord;
  size_t n = (record ? 0 : m.Key.size()) + c.value_bytes;
  for (const auto& h : m.Headers) {
    if (!record || ours(h)) n += headerBytes(h);
  }
  for (const auto& h : c.notes) n += headerBytes(h);
  return n;
}

DeadLetterCopy PlanDeadLetterCopy(const Message& m, size_t limit, bool record) {
  const size_t room = limit > kDeadLetterFraming ? limit - kDeadLetterFraming : 0;
  DeadLetterCopy c;
  c.value_bytes = m.Value.size();
  if (!record && DeadLetterCopySize(m, c) <= room) return c;
  auto note = [&c](std::string_view name, std::string_view value) {
    c.notes.push_back({std::string(name), text(value)});
  };
  const std::string digest = sha256Hex(m.Value);
  if (!record) {
    c.form = DeadLetterCopy::Form::kCut;
    c.value_bytes = 0;
    note(kDeadLetterCut, "value");
    note(kDeadLetterValueSize, std::to_string(m.Value.size()));
    note(kDeadLetterValueSha256, digest);
    const size_t fixed = DeadLetterCopySize(m, c);
    if (fixed <= room) {
      c.value_bytes = std::min(m.Value.size(), room - fixed);
      return c;
    }
    c.notes.clear();
  }
  size_t own = 0;
  for (const auto& h : m.Headers) own += ours(h) ? 0 : 1;
  c.form = DeadLetterCopy::Form::kRecord;
  c.value_bytes = 0;
  note(kDeadLetterCut, "record");
  note(kDeadLetterValueSize, std::to_string(m.Value.size()));
  note(kDeadLetterValueSha256, digest);
  note(kDeadLetterKeySize, std::to_string(m.Key.size()));
  note(kDeadLetterHeadersLeftOut, std::to_string(own));
  return c;
}

std::string DeadLetterTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

std::map<std::string, std::string> DeadLetterSettings(const Config& config) {
  std::map<std::string, std::string> s{
      {"bootstrap.servers", joined(config.Brokers)},
      // As the consumer: plain TCP unless the properties say otherwise.
      {"security.protocol", "plaintext"},
      {"broker.version.fallback", "0.10.0.0"},
      {"api.version.request", "true"},
  };
  const auto& consumerOnly = consumerOnlySettings();
  for (const auto& [k, v] : config.Properties) {
    if (!consumerOnly.contains(lower(trimmed(k)))) s[k] = v;
  }
  // A write the producer retries is written once, and it counts once every
  // in-sync replica has it.
  s["enable.idempotence"] = "true";
  s["acks"] = "all";
  return s;
}

struct DeadLetterCallbacks {
  static void delivered(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m->_private));
    static_cast<DeadLetter*>(opaque)->delivered(id, m->err,
                                                m->err ? rd_kafka_err2str(m->err) : std::string_view());
  }
  static void error(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    auto* d = static_cast<DeadLetter*>(opaque);
    std::string why = reason && *reason ? reason : rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err));
    if (err == RD_KAFKA_RESP_ERR__FATAL) {
      char buf[512];
      rd_kafka_fatal_error(rk, buf, sizeof buf);
      why = buf;
    }
    logger().Errorf("[%s] dead-letter producer error: %s", d->group_, why);
  }
  static void log(const rd_kafka_t*, int, const char*, const char*) {}
};

utils::Result<std::unique_ptr<DeadLetter>> DeadLetter::New(const Config& config, std::string group,
                                                         std::shared_ptr<DeadLetterMeter> meter) {
  const auto settings = DeadLetterSettings(config);
  auto invalid = [&settings](std::string_view why) {
    return utils::Status::Error(utils::Sprintf("invalid dead-letter producer config. data: %v. err: %v",
                                               MaskSecretSettings(settings, kSettingMask), why));
  };
  if (std::find(config.Topic.begin(), config.Topic.end(), config.DeadLetterTopic) != config.Topic.end()) {
    return invalid(utils::Sprintf("kafka.dead_letter_topic %s is one of kafka.topic: its messages would come back",
                                  config.DeadLetterTopic));
  }
  for (const auto& [k, v] : config.Properties) {
    std::string refused = refusedSetting(k, v);
    if (!refused.empty()) return invalid(refused);
  }
  std::string rejected;
  rd_kafka_conf_t* conf = NewClientConf(settings, &rejected);
  if (conf == nullptr) return invalid(rejected);
  char errstr[512];
  std::unique_ptr<DeadLetter> d(new DeadLetter(config.DeadLetterTopic, std::move(group), std::move(meter)));
  size_t size = sizeof errstr;
  if (rd_kafka_conf_get(conf, "message.max.bytes", errstr, &size) == RD_KAFKA_CONF_OK) {
    d->limit_ = static_cast<size_t>(std::max<long long>(0, std::atoll(errstr)));
  }
  rd_kafka_conf_set_opaque(conf, d.get());
  rd_kafka_conf_set_dr_msg_cb(conf, &DeadLetterCallbacks::delivered);
  rd_kafka_conf_set_error_cb(conf, &DeadLetterCallbacks::error);
  rd_kafka_conf_set_log_cb(conf, &DeadLetterCallbacks::log);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return invalid(errstr);
  }
  d->rk_ = rk;
  d->poller_ = std::thread([p = d.get()] {
    utils::NameThisThread("dead-letter");
    p->poll();
  });
  return d;
}

DeadLetter::~DeadLetter() { Stop(Clock::now()); }

void DeadLetter::Write(Message message, PartitionRef mark, const utils::Status& error) {
  Entry e;
  message.Headers = DeadLetterHeaders(message, error, std::chrono::system_clock::now());
  e.message = std::move(message);
  e.mark = std::move(mark);
  e.copy = PlanDeadLetterCopy(e.message, limit_, false);
  if (e.copy.form != DeadLetterCopy::Form::kWhole) {
    logger().Errorf("[%s] dead-letter copy of %s cut to fit %s: key %d, value %d bytes, the producer's limit %d",
                   group_, where(e.message), topic_, e.message.Key.size(), e.message.Value.size(), limit_);
  }
  const auto size = static_cast<int64_t>(e.message.Key.size() + e.message.Value.size());

  utils::MutexLock l(mu_);
  auto full = [this]() REQUIRES(mu_) { return !entries_.empty() && (entries_.size() >= kMaxPending || bytes_ >= kMaxPendingBytes); };
  // No wake-up comes for a revoke: the wait looks at the partition in slices.
  while (full() && !closing_ && !e.mark->Revoking()) changed_.WaitFor(mu_, std::chrono::milliseconds(kPollMs));
  if (stopped_ || full()) {
    // The member stops or gives the partition up: its next reader gets it.
    l.Unlock();
    e.mark->Leave();
    return;
  }
  const uint64_t id = next_id_++;
  bytes_ += size;
  Entry& in = entries_.emplace(id, std::move(e)).first->second;
  if (meter_) meter_->Waiting(entries_.size());
  produce(id, in);
}

void DeadLetter::produce(uint64_t id, Entry& e) {
  const Message& m = e.message;
  const bool record = e.copy.form == DeadLetterCopy::Form::kRecord;
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(m.Headers.size() + e.copy.notes.size());
  auto add = [hdrs](const Header& h) {
    rd_kafka_header_add(hdrs, h.Key.data(), static_cast<ssize_t>(h.Key.size()), h.Value.data(),
                        static_cast<ssize_t>(h.Value.size()));
  };
  for (const auto& h : m.Headers) {
    if (!record || ours(h)) add(h);
  }
  for (const auto& h : e.copy.notes) add(h);
  // Null stays null and empty stays empty: the client writes a null for a
  // null pointer only, so an empty key or value points at a byte of its
  // own. The copies are the client's, so a retry writes the entry again.
  static const uint8_t kNone = 0;
  const bool null_key = m.NullKey || record;
  const uint8_t* key = null_key ? nullptr : m.Key.empty() ? &kNone : m.Key.data();
  const uint8_t* value = m.NullValue ? nullptr : e.copy.value_bytes == 0 ? &kNone : m.Value.data();
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_KEY(const_cast<uint8_t*>(key), null_key ? 0 : m.Key.size()),
      RD_KAFKA_V_VALUE(const_cast<uint8_t*>(value), m.NullValue ? 0 : e.copy.value_bytes), RD_KAFKA_V_HEADERS(hdrs),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<uintptr_t>(id))),
      RD_KAFKA_V_END);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    e.in_flight = true;
    return;
  }
  rd_kafka_headers_destroy(hdrs);  // the client owns them only when it took the message
  // Not taken (its queue is full, the producer failed for good, too large):
  // due again after the pause, or in a smaller form at once; the poll
  // thread writes it then.
  const Then then = failed(e, err, rd_kafka_err2str(err));
  if (then != Then::kRetry) erase(entries_.find(id), then == Then::kPass);
}

DeadLetter::Then DeadLetter::failed(Entry& e, int err, std::string_view why) {
  e.in_flight = false;
  if (meter_) meter_->Failed();
  if (closing_ || e.mark->Revoking()) return Then::kLeave;
  if (e.attempts++ == 0 && retrying_++ == 0) {
    retry_attempts_ = 0;
    retrying_since_ = Clock::now();
    logger().Errorf("[%s] dead-letter write retrying: %s %s", group_, topic_, why);
  }
  ++retry_attempts_;
  if (meter_) meter_->Failing(retrying_since_, why);
  if (refusedForGood(err)) {
    if (e.copy.form != DeadLetterCopy::Form::kRecord) {
      logger().Errorf("[%s] dead-letter copy of %s refused by %s (%s): a record of it is written instead", group_,
                     where(e.message), topic_, why);
      e.copy = PlanDeadLetterCopy(e.message, limit_, true);
      e.due = Clock::now();
      return Then::kRetry;
    }
    logger().Errorf("[%s] dead-letter write dropped: %s (key %d, value %d bytes) refused by %s: %s; passed over",
                    group_, where(e.message), e.message.Key.size(), e.message.Value.size(), topic_, why);
    if (meter_) meter_->Dropped();
    return Then::kPass;
  }
  e.due = Clock::now() + backoff(e.attempts);
  return Then::kRetry;
}

void DeadLetter::settled(const Entry& e) {
  bytes_ -= static_cast<int64_t>(e.message.Key.size() + e.message.Value.size());
  if (e.attempts > 0 && --retrying_ == 0 && meter_) meter_->Failing({}, {});
}

void DeadLetter::erase(std::map<uint64_t, Entry>::iterator it, bool pass) {
  Entry& e = it->second;
  settled(e);
  PartitionRef mark = std::move(e.mark);
  const int64_t offset = e.message.Offset;
  entries_.erase(it);
  if (meter_) meter_->Waiting(entries_.size());
  changed_.NotifyAll();
  // The mark's own lock is never taken under mu_ by anyone else, so
  // finishing or leaving here is safe.
  if (pass) {
    // Passed over, the last resort: the position may move past it.
    mark->Finish(offset, true);
  } else {
    // Left unfinished: it holds its partition's position for good.
    mark->Leave();
  }
}

void DeadLetter::delivered(uint64_t id, int err, std::string_view why) {
  utils::MutexLock l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // left already
  Entry& e = it->second;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const Then then = failed(e, err, why);
    if (then != Then::kRetry) erase(it, then == Then::kPass);
    return;
  }
  // On the dead-letter topic: the partition's position may pass it.
  PartitionRef mark = std::move(e.mark);
  const int64_t offset = e.message.Offset;
  if (meter_) meter_->Written(e.copy.form != DeadLetterCopy::Form::kWhole);
  if (e.attempts > 0) {
    ++retry_attempts_;
    if (retrying_ == 1) {
      logger().Infof("[%s] dead-letter write recovered: %s after %d attempts", group_, topic_, retry_attempts_);
    }
  }
  settled(e);
  entries_.erase(it);
  if (meter_) meter_->Waiting(entries_.size());
  changed_.NotifyAll();
  l.Unlock();
  mark->Finish(offset, true);
}

void DeadLetter::poll() {
  utils::MutexLock l(mu_);
  while (!ending_) {
    // Writes due again are written; those of partitions given up are left.
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(kPollMs);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto cur = it++;
      Entry& e = cur->second;
      if (e.in_flight) continue;
      if (closing_ || e.mark->Revoking()) {
        erase(cur);
      } else if (e.due <= now) {
        produce(cur->first, e);
      } else {
        next = std::min(next, e.due);
      }
    }
    l.Unlock();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    rd_kafka_poll(rk_, static_cast<int>(std::clamp<int64_t>(wait, 0, kPollMs)));
    l.Lock();
  }
}

void DeadLetter::Close() {
  utils::MutexLock l(mu_);
  closing_ = true;
  changed_.NotifyAll();
}

void DeadLetter::Stop(Clock::time_point deadline) {
  utils::MutexLock l(mu_);
  if (stopped_) return;
  closing_ = true;
  changed_.NotifyAll();
  // The poll thread leaves the parked writes and hears the acknowledgements
  // of those in flight.
  changed_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return entries_.empty(); });
  ending_ = true;
  l.Unlock();
  if (poller_.joinable()) poller_.join();
  l.Lock();
  stopped_ = true;
  // What is unacknowledged now is left; the client's copies are dropped with
  // it, and a delivery report of theirs finds no entry.
  while (!entries_.empty()) erase(entries_.begin());
  l.Unlock();
  if (rk_) {
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
  }
}

size_t DeadLetter::Pending() const {
  utils::MutexLock l(mu_);
  return entries_.size();
}

}  // namespace kafka
