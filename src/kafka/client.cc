#include "kafka/client.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/format.h"

namespace kafka {

namespace {

using Clock = std::chrono::steady_clock;

// What a secret setting shows in the error of a rejected configuration.
constexpr std::string_view kSettingMask = "******";

int remainingMs(Clock::time_point deadline, int cap_ms) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, cap_ms));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(',');
    out.append(s);
  }
  return out;
}

PartitionsByTopic byTopic(const rd_kafka_topic_partition_list_t* parts) {
  PartitionsByTopic out;
  if (!parts) return out;
  for (int i = 0; i < parts->cnt; ++i) out[parts->elems[i].topic].push_back(parts->elems[i].partition);
  for (auto& [t, ps] : out) std::sort(ps.begin(), ps.end());
  return out;
}

bool holds(const PartitionsByTopic& m, const std::string& topic, int32_t p) {
  auto it = m.find(topic);
  return it != m.end() && std::binary_search(it->second.begin(), it->second.end(), p);
}

// Partitions of a that are not in b.
PartitionsByTopic minus(const PartitionsByTopic& a, const PartitionsByTopic& b) {
  PartitionsByTopic out;
  for (const auto& [t, ps] : a) {
    for (int32_t p : ps) {
      if (!holds(b, t, p)) out[t].push_back(p);
    }
  }
  return out;
}

PartitionsByTopic unite(const PartitionsByTopic& a, const PartitionsByTopic& b) {
  PartitionsByTopic out = a;
  for (const auto& [t, ps] : b) {
    auto& dst = out[t];
    dst.insert(dst.end(), ps.begin(), ps.end());
    std::sort(dst.begin(), dst.end());
    dst.erase(std::unique(dst.begin(), dst.end()), dst.end());
  }
  return out;
}

std::chrono::system_clock::time_point fromMs(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Fills `out` with copies of the message's buffers, its headers only when
// `headers`. Every member is set: `out` may be a record used before (its
// buffers reused), not a fresh one.
void toMessage(const rd_kafka_message_t* m, std::string_view topic, bool headers, Message& out) {
  out.Topic.assign(topic);
  out.Partition = m->partition;
  out.Offset = m->offset;
  const auto* key = static_cast<const uint8_t*>(m->key);
  if (key) {
    out.Key.assign(key, key + m->key_len);
  } else {
    out.Key.clear();
  }
  out.NullKey = key == nullptr;
  const auto* value = static_cast<const uint8_t*>(m->payload);
  if (value) {
    out.Value.assign(value, value + m->len);
  } else {
    out.Value.clear();
  }
  out.NullValue = value == nullptr;
  rd_kafka_timestamp_type_t ts_type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
  int64_t ts = rd_kafka_message_timestamp(m, &ts_type);
  out.Timestamp = ts_type != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE ? fromMs(ts) : std::chrono::system_clock::time_point();
  out.BlockTimestamp =
      ts_type == RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME ? fromMs(ts) : std::chrono::system_clock::time_point();
  out.Headers.clear();
  rd_kafka_headers_t* hdrs = nullptr;
  if (headers && rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR && hdrs) {
    const char* name = nullptr;
    const void* val = nullptr;
    size_t size = 0;
    for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &val, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
      Header h;
      h.Key = name;
      const auto* v = static_cast<const uint8_t*>(val);
      if (v) h.Value.assign(v, v + size);
      out.Headers.push_back(std::move(h));
    }
  }
}

}  // namespace

struct ClientCallbacks {
  using Clock = std::chrono::steady_clock;
  static void rebalance(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                        void* opaque) {
    auto* c = static_cast<Client*>(opaque);
    c->rebalance(err, parts, Clock::now() + c->revoke_timeout_);
  }
  static void error(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* c = static_cast<Client*>(opaque);
    if (c->member_) c->member_->ClientError(rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(err)));
    c->pushError(reason && *reason ? reason
                                                                : rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)));
  }
  // A failed commit is a consumer error like any other; an empty one (nothing
  // stored since the last) is none.
  static void committed(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* offsets,
                        void* opaque) {
    auto* c = static_cast<Client*>(opaque);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__NO_OFFSET) {
      if (err == RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS) c->refused_in_rebalance_ = true;
      if (c->member_) c->member_->ClientError(rd_kafka_err2name(err));
      c->pushError(utils::Sprintf("offset commit failed: %s", rd_kafka_err2str(err)));
      return;
    }
    for (int i = 0; offsets && i < offsets->cnt; ++i) {
      const auto& p = offsets->elems[i];
      if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (c->member_) c->member_->ClientError(rd_kafka_err2name(p.err));
        c->pushError(utils::Sprintf("offset commit failed for %s[%d]: %s", std::string_view(p.topic), p.partition,
                                    rd_kafka_err2str(p.err)));
      }
    }
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) c->committed(offsets);
  }
  // The statistics are served by the consumer's poll, on the loop thread.
  // 0: the client frees the text.
  static int stats(rd_kafka_t*, char* json, size_t len, void* opaque) {
    if (json != nullptr) static_cast<Client*>(opaque)->statistics(std::string_view(json, len));
    return 0;
  }
  // The client's own diagnostics are left out: what matters to the service
  // reaches it as errors, commit results and rebalances.
  static void log(const rd_kafka_t*, int, const char*, const char*) {}
};

void LoopWaker::Wake() {
  utils::MutexLock l(mu_);
  if (queue_) rd_kafka_queue_yield(queue_);
}

void LoopWaker::Attach(rd_kafka_queue_t* q) {
  utils::MutexLock l(mu_);
  queue_ = q;
}

void LoopWaker::Detach() {
  utils::MutexLock l(mu_);
  if (queue_) rd_kafka_queue_destroy(queue_);
  queue_ = nullptr;
}

// Tells the owner of the hook about each partition whose commit succeeded.
// The client reports a synchronous commit twice (to its caller and to the
// commit callback): a position already reported for a partition is not
// reported again.
void Client::committed(const rd_kafka_topic_partition_list_t* offsets) {
  if ((!on_committed_ && !member_) || !offsets) return;
  for (int i = 0; i < offsets->cnt; ++i) {
    const auto& p = offsets->elems[i];
    if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR || p.offset < 0) continue;
    auto [it, fresh] = reported_.try_emplace({p.topic, p.partition}, p.offset);
    if (!fresh && it->second == p.offset) continue;
    it->second = p.offset;
    if (on_committed_) on_committed_(p.topic, p.partition, p.offset);
    if (member_) member_->Committed(p.topic, p.partition, p.offset);
  }
}

void Client::statistics(std::string_view json) {
  if (member_) member_->Statistics(json);
  // The lag of each held partition: the client's end of the partition less
  // the member's position (its committed one until it takes a message).
  lags_.clear();
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return;
  joining_ = false;
  if (auto cgrp = doc.find("cgrp"); cgrp != doc.end() && cgrp->is_object()) {
    auto js = cgrp->find("join_state");
    if (js != cgrp->end() && js->is_string()) {
      const std::string& v = js->get_ref<const std::string&>();
      joining_ = v != "steady" && v != "init";
    }
  }
  auto topics = doc.find("topics");
  if (topics == doc.end() || !topics->is_object()) return;
  for (const auto& [topic, ps] : held_) {
    auto t = topics->find(topic);
    if (t == topics->end() || !t->is_object()) continue;
    auto parts = t->find("partitions");
    if (parts == t->end() || !parts->is_object()) continue;
    for (int32_t p : ps) {
      auto e = parts->find(std::to_string(p));
      if (e == parts->end() || !e->is_object()) continue;
      auto lag = e->find("consumer_lag");
      if (lag != e->end() && lag->is_number_integer()) lags_[{topic, p}] = lag->get<int64_t>();
    }
  }
}

bool Client::Rebalancing() const {
  loop_.Check();
  return unassigned_since_ != Clock::time_point() || joining_ || refused_in_rebalance_;
}

std::vector<Client::HeldLag> Client::Lags() const {
  loop_.Check();
  std::vector<HeldLag> out;
  for (const auto& [topic, ps] : held_) {
    for (int32_t p : ps) {
      HeldLag& h = out.emplace_back();
      h.topic = topic;
      h.partition = p;
      if (auto it = lags_.find({topic, p}); it != lags_.end()) h.lag = it->second;
      h.mark = marks_.Find(topic, p);
    }
  }
  return out;
}

void Client::pushError(std::string text) {
  Event ev;
  ev.kind = Event::Kind::kError;
  ev.error = std::move(text);
  pending_.push_back(std::move(ev));
}

std::map<std::string, std::string> ConsumerSettings(const Config& config, const Options& options) {
  std::map<std::string, std::string> s{
      {"bootstrap.servers", joined(config.Brokers)},
      {"group.id", config.GroupID},
      // Plain TCP to the brokers.
      {"security.protocol", "plaintext"},
      // A partition the group never committed starts at the oldest message.
      {"auto.offset.reset", "earliest"},
      // Assumed only when a broker does not answer the version request, so
      // that current brokers still agree on newer protocol versions.
      {"broker.version.fallback", "0.10.0.0"},
      {"api.version.request", "true"},
      {"partition.assignment.strategy", "range"},
      {"session.timeout.ms", "30000"},
      {"heartbeat.interval.ms", "3000"},
      // The client commits what the runner stored, every second; the runner
      // stores a position only when the handler lets it.
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.auto.offset.store", "false"},
      // A broker holds a fetch up to this long when the partitions it covers
      // are at their end; a partition resumed meanwhile is refetched only once
      // that fetch returns, and its workers idle until then (500 ms by
      // default). 100 ms keeps the resumed partition fed at the cost of a few
      // more empty fetches on an idle topic.
      {"fetch.wait.max.ms", "100"},
  };
  // The client reports its statistics for the lag of each partition: the
  // observer's metrics, and the member's look for a stall (every 5 s
  // without an observer).
  s["statistics.interval.ms"] = "5000";
  if (options.observer && options.observer->StatisticsInterval().count() > 0) {
    s["statistics.interval.ms"] = std::to_string(options.observer->StatisticsInterval().count());
  }
  if (!config.InstanceID.empty()) s["group.instance.id"] = config.InstanceID;
  for (const auto& [k, v] : config.Properties) s[k] = v;
  for (const auto& [k, v] : options.settings) s[k] = v;
  // The longest a member may take to re-join in a rebalance, which is also
  // how long the client waits for the answer to its join: 15 s over the
  // session time-out unless set. The loop polls every 100 ms and a revoke
  // takes seconds, so a member re-joins well within it; librdkafka's 300 s
  // would let one join that is never answered (the mock cluster drops one
  // now and then) hold the group and the member for five minutes.
  if (!s.contains("max.poll.interval.ms")) {
    const std::string& session = s["session.timeout.ms"];
    if (!session.empty() && session.size() <= 9 &&
        std::all_of(session.begin(), session.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      s["max.poll.interval.ms"] = std::to_string(std::stol(session) + 15000);
    }
  }
  return s;
}

utils::Result<std::unique_ptr<Client>> NewConsumer(const Config& config, const Options& options) {
  const auto settings = ConsumerSettings(config, options);
  auto invalid = [&settings](std::string_view why) {
    return utils::Status::Error(utils::Sprintf("invalid consumer config. data: %v. err: %v",
                                               MaskSecretSettings(settings, kSettingMask), why));
  };
  for (const auto& [k, v] : config.Properties) {
    std::string refused = RefusedSetting(k, v);
    if (!refused.empty()) return invalid(refused);
  }

  std::string rejected;
  rd_kafka_conf_t* conf = NewClientConf(settings, &rejected);
  if (conf == nullptr) return invalid(rejected);
  char errstr[512];

  std::unique_ptr<Client> client(new Client(config));
  client->revoke_timeout_ = options.revoke_timeout;
  client->on_committed_ = options.on_committed;
  client->routes_ = options.routes;
  client->headers_ = options.handler_headers || !config.DeadLetterTopic.empty();
  client->observer_ = options.observer;
  if (options.observer) client->member_ = options.observer->NewMember();
  rd_kafka_conf_set_stats_cb(conf, &ClientCallbacks::stats);
  client->unassigned_since_ = Clock::now();
  if (auto it = settings.find("partition.assignment.strategy"); it != settings.end()) {
    client->sticky_ = it->second.find("cooperative-sticky") != std::string::npos;
  }
  rd_kafka_conf_set_opaque(conf, client.get());
  rd_kafka_conf_set_rebalance_cb(conf, &ClientCallbacks::rebalance);
  rd_kafka_conf_set_error_cb(conf, &ClientCallbacks::error);
  rd_kafka_conf_set_offset_commit_cb(conf, &ClientCallbacks::committed);
  rd_kafka_conf_set_log_cb(conf, &ClientCallbacks::log);

  // rd_kafka_new checks the settings as a whole; it owns conf when it succeeds.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return invalid(errstr);
  }
  client->rk_ = rk;
  auto fail = [&client](std::string_view why) {
    client->waker_->Detach();
    if (client->queue_) rd_kafka_queue_destroy(client->queue_);
    client->queue_ = nullptr;
    // Never joined: nothing to leave, so do not wait for a close.
    rd_kafka_destroy_flags(client->rk_, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
    client->rk_ = nullptr;
    return utils::Status::Error(utils::Sprintf("failed to create kafka consumer: %s", why));
  };

  // The client connects lazily; ask the cluster for its brokers so that a
  // consumer nobody answers is a failure now rather than silence later.
  const rd_kafka_metadata_t* md = nullptr;
  auto timeout_ms = static_cast<int>(options.connect_timeout.count());
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return fail(rd_kafka_err2str(err));
  rd_kafka_metadata_destroy(md);

  // Callbacks and client errors are served by the consumer's poll.
  rd_kafka_poll_set_consumer(rk);
  client->waker_->Attach(rd_kafka_queue_get_consumer(rk));
  client->queue_ = rd_kafka_queue_get_consumer(rk);

  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(static_cast<int>(config.Topic.size()));
  for (const auto& t : config.Topic) rd_kafka_topic_partition_list_add(topics, t.c_str(), RD_KAFKA_PARTITION_UA);
  err = rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return fail(rd_kafka_err2str(err));

  return client;
}

Client::~Client() { destroy(); }

void Client::destroy() {
  if (!rk_) return;
  waker_->Detach();
  if (queue_) rd_kafka_queue_destroy(queue_);
  queue_ = nullptr;
  if (sticky_ && !assigned_once_) {
    // librdkafka 2.0's cooperative-sticky assignor asserts (and aborts the
    // process) when a member that joined and never got an assignment is
    // destroyed: the handle is left to the end of the process.
  } else if (closed_) {
    rd_kafka_destroy(rk_);
  } else if (destroyable_) {
    rd_kafka_destroy_flags(rk_, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
  // Otherwise the handle is left to the end of the process: a close that did
  // not finish in time would make the destroy wait for it.
  rk_ = nullptr;
}

void Client::take(rd_kafka_message_t* m, std::vector<Event>& out, std::vector<Message>* spare) {
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (last_.topic != m->rkt || last_.partition != m->partition) {
      const char* topic = rd_kafka_topic_name(m->rkt);
      last_.topic = m->rkt;
      last_.partition = m->partition;
      // The client drops the fetched messages of a partition it gives up;
      // this is the runner's own guard against handling one twice.
      last_.held = holds(held_, topic, m->partition);
      last_.mark = last_.held ? marks_.Get(topic, m->partition) : nullptr;
      if (last_.mark && observer_ && !last_.mark->meter) last_.mark->meter = observer_->Topic(topic);
    }
    // A message of a topic no handler takes is done with here: entered and
    // finished unmarked at once, it would neither hold nor move its
    // partition's position, so it is left out of the mark altogether.
    if (last_.held && (!routes_ || routes_(last_.mark->topic()))) {
      // Made in its place: a message is copied once, from the client's
      // buffers into the event.
      Event& ev = out.emplace_back();
      ev.kind = Event::Kind::kMessage;
      if (spare && !spare->empty()) {
        ev.message = std::move(spare->back());
        spare->pop_back();
      }
      toMessage(m, last_.mark->topic(), headers_, ev.message);
      ev.mark = last_.mark;
    } else if (last_.held && observer_) {
      // Counted as skipped here, the one place such a message is done with.
      last_.mark->meter->PassedOver();
    }
  } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
    Event ev;
    ev.kind = Event::Kind::kError;
    ev.error = rd_kafka_message_errstr(m);
    out.push_back(std::move(ev));
  }
  rd_kafka_message_destroy(m);
}

void Client::Poll(std::chrono::milliseconds timeout, size_t max, std::vector<Event>& out,
                  std::vector<Message>* spare) {
  loop_.Check();
  const size_t start = out.size();
  if (pending_.empty() && rk_ && !closed_ && max > 0) {
    // The first wait is the consumer's own poll, which also serves the
    // callbacks and tells the client that the member is polling (the
    // maximum poll interval). The batch call waits for nothing: with a
    // time-out it would wait until it has `max` messages.
    rd_kafka_message_t* first = rd_kafka_consumer_poll(rk_, static_cast<int>(timeout.count()));
    ssize_t n = 0;
    if (first && max > 1) {
      batch_.resize(max - 1);
      n = rd_kafka_consume_batch_queue(queue_, 0, batch_.data(), max - 1);
    }
    // A rebalance served by either call (callbacks run inside them) has
    // changed what is held: every message is checked against what is held
    // now, after both.
    last_ = LastPartition{};
    if (first) take(first, out, spare);
    for (ssize_t i = 0; i < n; ++i) take(batch_[i], out, spare);
    last_ = LastPartition{};
  }
  if (pending_.empty()) return;
  // Errors and rebalances raised by the callbacks go first.
  std::vector<Event> taken(std::make_move_iterator(out.begin() + static_cast<ptrdiff_t>(start)),
                           std::make_move_iterator(out.end()));
  out.resize(start);
  for (auto& ev : pending_) out.push_back(std::move(ev));
  pending_.clear();
  for (auto& ev : taken) out.push_back(std::move(ev));
}

Event Client::Poll(std::chrono::milliseconds timeout) {
  loop_.Check();
  if (pending_.empty() && rk_ && !closed_) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, static_cast<int>(timeout.count()));
    if (m) {
      Event ev;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* topic = rd_kafka_topic_name(m->rkt);
        // The client drops the fetched messages of a partition it gives up;
        // this is the runner's own guard against handling one twice.
        if (holds(held_, topic, m->partition)) {
          ev.kind = Event::Kind::kMessage;
          toMessage(m, topic, headers_, ev.message);
          ev.mark = marks_.Get(ev.message.Topic, ev.message.Partition);
        }
      } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        ev.kind = Event::Kind::kError;
        ev.error = rd_kafka_message_errstr(m);
      }
      rd_kafka_message_destroy(m);
      if (ev.kind != Event::Kind::kNone) pending_.push_back(std::move(ev));
    }
  }
  if (pending_.empty()) return Event{};
  Event ev = std::move(pending_.front());
  pending_.pop_front();
  return ev;
}

void Client::StoreMarks() {
  loop_.Check();
  if (!rk_ || !marks_.TakeDirty()) return;
  std::vector<PartitionRef> pending = marks_.Pending();
  if (pending.empty()) return;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(pending.size()));
  for (const auto& ref : pending) {
    rd_kafka_topic_partition_list_add(list, ref->topic().c_str(), ref->partition())->offset = ref->Position();
  }
  // A partition the client no longer holds is refused; its mark is then
  // forgotten with the next rebalance, so the refusal is left unreported.
  rd_kafka_offsets_store(rk_, list);
  for (int i = 0; i < list->cnt; ++i) {
    if (list->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR) pending[i]->stored = list->elems[i].offset;
  }
  rd_kafka_topic_partition_list_destroy(list);
}

namespace {

rd_kafka_topic_partition_list_t* listOf(const std::vector<PartitionRef>& marks) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(marks.size()));
  for (const auto& m : marks) rd_kafka_topic_partition_list_add(list, m->topic().c_str(), m->partition());
  return list;
}

}  // namespace

void Client::Pause(const std::vector<PartitionRef>& marks) {
  loop_.Check();
  if (!rk_ || closed_ || marks.empty()) return;
  rd_kafka_topic_partition_list_t* list = listOf(marks);
  rd_kafka_pause_partitions(rk_, list);
  for (int i = 0; i < list->cnt; ++i) {
    if (list->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR) marks[i]->paused.store(true);
  }
  rd_kafka_topic_partition_list_destroy(list);
}

void Client::Resume(const std::vector<PartitionRef>& marks) {
  loop_.Check();
  if (!rk_ || closed_ || marks.empty()) return;
  rd_kafka_topic_partition_list_t* list = listOf(marks);
  rd_kafka_resume_partitions(rk_, list);
  for (const auto& m : marks) m->paused.store(false);
  rd_kafka_topic_partition_list_destroy(list);
}

// Called from the client's poll on the loop thread, before the partitions are
// given up. Messages of theirs still waiting for a worker are passed over; the
// running ones are let finish (up to the deadline), so that the positions
// stored now cover every message this member handled. They are committed here
// and now, while the member still belongs to the current generation (brokers
// accept its commits until it rejoins), so the next owner starts after them.
// With the cooperative protocol the revoke comes after the group has settled
// on the new assignment and before the member re-joins to hand the
// partitions over: even a broker that refuses commits during a rebalance (the
// mock cluster) takes this one. The other partitions go on meanwhile.
//
// When the member closes, its stop has already waited for its handlers: the
// partitions are given up at once, and the commit keeps within the close's
// deadline.
void Client::revoke(const PartitionsByTopic& given, Clock::time_point deadline, bool lost) {
  std::vector<PartitionRef> revoking;
  for (const auto& [t, ps] : given) {
    for (int32_t p : ps) {
      if (PartitionRef m = marks_.Find(t, p)) {
        m->Revoke();
        revoking.push_back(std::move(m));
      }
    }
  }
  giveBack(revoking);
  int left = closing_ ? 0 : marks_.WaitDrained(revoking, deadline);
  if (left > 0) {
    pushError(utils::Sprintf("%d messages of revoked partitions still being handled; the next owner may get them again",
                             left));
  }
  // A lost assignment's positions are refused (the member left the
  // generation); the commit would only add its wait to the re-join.
  if (lost) {
    pushError("partitions lost before their positions were committed; the next owner may get messages of theirs "
              "again");
    return;
  }
  utils::Status st = CommitSync(closing_ ? deadline : std::max(deadline, Clock::now() + std::chrono::seconds(1)));
  if (!st.ok()) pushError(utils::Sprintf("offset commit failed: %s", st.message()));
}

// The taker gives back the messages of the partitions not yet started; a
// paused partition is resumed before it goes, so that nothing of the pause
// outlives the assignment.
void Client::giveBack(const std::vector<PartitionRef>& marks) {
  if (on_revoke_) on_revoke_(marks);
  std::vector<PartitionRef> paused;
  for (const auto& m : marks) {
    if (m->paused.load()) paused.push_back(m);
  }
  Resume(paused);
}

bool Client::cooperative() const {
  const char* p = rk_ ? rd_kafka_rebalance_protocol(rk_) : nullptr;
  return p && std::string_view(p) == "COOPERATIVE";
}

// Gives up `parts` in the client: with the cooperative protocol only those
// (the client keeps fetching the others), with an eager one the whole
// assignment.
void Client::unassign(rd_kafka_topic_partition_list_t* parts) {
  if (cooperative()) {
    if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk_, parts)) {
      pushError(rd_kafka_error_string(e));
      rd_kafka_error_destroy(e);
    }
  } else {
    rd_kafka_assign(rk_, nullptr);
  }
}

void Client::rebalance(int err, rd_kafka_topic_partition_list_t* parts, Clock::time_point deadline) {
  auto n = std::make_shared<Notification>();
  const PartitionsByTopic given = byTopic(parts);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    assigned_once_ = true;
    const PartitionsByTopic before = unite(held_, revoked_);
    // Cooperative: `parts` are the partitions added to what is held (often
    // none); eager: the whole new assignment, held_ being empty since the
    // revoke.
    rd_kafka_resp_err_t aerr = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::string why;
    if (cooperative()) {
      if (rd_kafka_error_t* e = rd_kafka_incremental_assign(rk_, parts)) {
        aerr = rd_kafka_error_code(e);
        why = rd_kafka_error_string(e);
        rd_kafka_error_destroy(e);
      }
    } else {
      aerr = rd_kafka_assign(rk_, parts);
      if (aerr != RD_KAFKA_RESP_ERR_NO_ERROR) why = rd_kafka_err2str(aerr);
    }
    if (aerr != RD_KAFKA_RESP_ERR_NO_ERROR) {
      n->Type = "rebalance error";
      pushError(why);
      if (member_) member_->Rebalanced(MemberObserver::Rebalance::kFailed);
    } else {
      n->Type = "rebalance OK";
      held_ = unite(held_, given);
      // Held nothing, given nothing: the group has no partition for it.
      unassigned_since_ = Clock::time_point();
      refused_in_rebalance_ = false;
      if (member_) member_->Assigned(held_);
      if (member_) member_->Rebalanced(MemberObserver::Rebalance::kAssigned);
    }
    n->Claimed = minus(held_, before);
    n->Released = minus(before, held_);
    n->Current = held_;
    revoked_.clear();
  } else if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    // Lost (the member was evicted, its session or poll interval ran out):
    // the partitions may be someone else's already, and their positions
    // can no longer be committed.
    const bool lost = rd_kafka_assignment_lost(rk_) != 0;
    revoke(given, deadline, lost);
    n->Type = "rebalance start";
    n->Current = held_;
    for (const auto& [t, ps] : given) {
      for (int32_t p : ps) marks_.Forget(t, p);
    }
    revoked_ = unite(revoked_, given);
    held_ = minus(held_, given);
    if (held_.empty() && unassigned_since_ == Clock::time_point()) unassigned_since_ = Clock::now();
    unassign(parts);
    if (member_) member_->GaveUp(given);
    if (member_) member_->Rebalanced(lost ? MemberObserver::Rebalance::kLost : MemberObserver::Rebalance::kRevoked);
  } else {
    // The partitions are lost: their positions can no longer be committed,
    // and messages not yet started are passed over (Forget).
    n->Type = "rebalance error";
    pushError(rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)));
    std::vector<PartitionRef> lost = marks_.All();
    for (const auto& m : lost) m->Revoke();
    giveBack(lost);
    for (const auto& [t, ps] : held_) {
      for (int32_t p : ps) marks_.Forget(t, p);
    }
    revoked_ = unite(revoked_, held_);
    if (member_) member_->GaveUp(held_);
    if (member_) member_->Rebalanced(MemberObserver::Rebalance::kLost);
    if (cooperative()) {
      rd_kafka_topic_partition_list_t* all = rd_kafka_topic_partition_list_new(8);
      for (const auto& [t, ps] : held_) {
        for (int32_t p : ps) rd_kafka_topic_partition_list_add(all, t.c_str(), p);
      }
      unassign(all);
      rd_kafka_topic_partition_list_destroy(all);
    } else {
      rd_kafka_assign(rk_, nullptr);
    }
    held_.clear();
    if (unassigned_since_ == Clock::time_point()) unassigned_since_ = Clock::now();
    n->Current = held_;
  }
  Event ev;
  ev.kind = Event::Kind::kNotification;
  ev.notification = std::move(n);
  pending_.push_back(std::move(ev));
}

utils::Status Client::CommitSync(Clock::time_point deadline) {
  loop_.Check();
  if (!rk_ || closed_) return utils::Status::Ok();
  StoreMarks();
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
  rd_kafka_resp_err_t err = rd_kafka_commit_queue(rk_, nullptr, q, nullptr, nullptr);
  utils::Status st;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (err != RD_KAFKA_RESP_ERR__NO_OFFSET) st = utils::Status::Error(rd_kafka_err2str(err));
  } else {
    st = utils::Status::Error("commit timed out");
    while (Clock::now() < deadline) {
      rd_kafka_event_t* ev = rd_kafka_queue_poll(q, remainingMs(deadline, 100));
      if (!ev) continue;
      if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_OFFSET_COMMIT) {
        rd_kafka_resp_err_t cerr = rd_kafka_event_error(ev);
        // Nothing stored is nothing to commit.
        if (cerr == RD_KAFKA_RESP_ERR_NO_ERROR || cerr == RD_KAFKA_RESP_ERR__NO_OFFSET) {
          st = utils::Status::Ok();
          if (cerr == RD_KAFKA_RESP_ERR_NO_ERROR) committed(rd_kafka_event_topic_partition_list(ev));
        } else {
          st = utils::Status::Error(rd_kafka_event_error_string(ev));
        }
        rd_kafka_event_destroy(ev);
        break;
      }
      rd_kafka_event_destroy(ev);
    }
  }
  rd_kafka_queue_destroy(q);
  return st;
}

utils::Status Client::Close(Clock::time_point deadline) {
  loop_.Check();
  if (!rk_ || closed_) return utils::Status::Ok();
  closing_ = true;
  StoreMarks();
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
  if (rd_kafka_error_t* e = rd_kafka_consumer_close_queue(rk_, q)) {
    utils::Status st = utils::Status::Error(rd_kafka_error_string(e));
    rd_kafka_error_destroy(e);
    rd_kafka_queue_destroy(q);
    return st;
  }
  while (!rd_kafka_consumer_closed(rk_) && Clock::now() < deadline) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, remainingMs(deadline, 100));
    if (!ev) continue;
    if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_REBALANCE) {
      rebalance(rd_kafka_event_error(ev), rd_kafka_event_topic_partition_list(ev), deadline);
    } else if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_ERROR) {
      pushError(rd_kafka_event_error_string(ev));
    }
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  if (!rd_kafka_consumer_closed(rk_)) {
    destroyable_ = false;
    return utils::Status::Error("close timed out");
  }
  closed_ = true;
  return utils::Status::Ok();
}

}  // namespace kafka
