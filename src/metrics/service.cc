/*
 * Serves a consumer process's metrics and its health and readiness answers over HTTP. Hooks given
 * to the Kafka members, the databases, the account client and the configuration reload write into
 * one State, which owns the registry, the sharded series and the peers' last answer times; scrapes
 * and probes read the same State. Start opens the listener, then installs the hooks, then starts
 * one pinger thread for each database and the account service, so that a quiet one still gets
 * asked. Stop takes the hooks and the listener down before it ends the pingers. State is shared by
 * pointer because hooks and threads may outlive the Service.
 */
#include "metrics/service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "cfg/cfg.h"
#include "db/database.h"
#include "hulvoclient/instance.h"
#include "hulvoclient/pipeline.h"
#include "manager/build_info.h"
#include "metrics/cells.h"
#include "metrics/dead_letters.h"
#include "metrics/http_server.h"
#include "metrics/lag_trend.h"
#include "metrics/process.h"
#include "metrics/stats.h"
#include "tesmar/request.h"
#include "utils/convert.h"
#include "utils/format.h"
#include "utils/mutex.h"
#include "xlog/xlog.h"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Latency buckets, in seconds: from half a millisecond (a statement on a
// near server) to a minute, past the database and account-call time-outs
// (30 s by default), so that a p99 during a stall shows the time-out rather
// than the last bucket.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  // Each number is a bucket's inclusive upper bound, so a 20 s call is first counted under 30. The
  // static is built once, and callers share it by reference.
  static const prometheus::Histogram::BucketBoundaries b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,    1,     2.5,    5,     10,   15,    30,   60};
  return b;
}

// Batch sizes: powers of two up to 4,096 messages.
const std::vector<double>& BatchSizeBuckets() {
  static const std::vector<double> b{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
  return b;
}

// The MySQL error numbers that the database client's error mapping names
// (db/conn.cc): their series exist from the start, so that the first errors
// of an outage show in rate() and increase(). Others appear with their first
// error.
constexpr unsigned kMappedErrors[] = {
    2002, 2003, 2004, 2005, 2006, 1040, 1203, 1053, 1927,                    // not reached
    2013, 2055,                                                              // lost while running
    1205, 1213,                                                              // rolled back
    1054, 1064, 1366, 1292, 1406, 1048, 1264, 1364, 1062, 1146, 1049, 1153,  // refused
    2020, 2008, 2014, 2027,                                                  // the client's own
};

// The account-service methods the service calls (a method appears with its
// first call otherwise).
constexpr const char* kAccountMethods[] = {"UserInfoNoLoginData", "GetEffortEx", "Test"};

// The client error codes that come with a broker or network outage.
constexpr const char* kKafkaErrors[] = {"_TRANSPORT", "_ALL_BROKERS_DOWN", "_RESOLVE", "_TIMED_OUT",
                                        "_AUTHENTICATION", "_SSL"};

// State's constructor makes one counter per entry and Rebalanced picks it by the numeric value of
// its kind, so the order here must be that of the Rebalance enum, and the count must match
// rebalance_kinds.
constexpr const char* kRebalanceKinds[] = {"assigned", "revoked", "lost", "failed"};

prometheus::MetricFamily OneGauge(const char* name, const char* help, double v) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prometheus::MetricType::Gauge;
  f.metric.emplace_back();
  f.metric.back().gauge.value = v;
  return f;
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A failure kind as a label value: the kind's name with '_' for blanks.
std::string KindLabel(utils::Code c) {
  std::string s(utils::CodeName(c));
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

// One slot per code from 0 up to kInternal, the size of Meter's table of retry counters;
// Meter::Retried clamps a larger code to the last slot.
constexpr size_t kCodes = static_cast<size_t>(utils::Code::kInternal) + 1;

// Whether a failure means the peer did not answer.
bool NoAnswer(const utils::Status& s) {
  // Every other error counts as an answer: a server that refuses a statement is reachable. The
  // statement and call hooks both use this to decide whether to move a peer's time on.
  return s.code() == utils::Code::kUnavailable || s.code() == utils::Code::kUnknownOutcome;
}

// When a peer last answered, and how the latest failure went.
struct Peer {
  std::string name;   // as the readiness reasons name it
  std::string label;  // as the peer label of the series names it
  std::atomic<int64_t> answered{0};  // steady-clock ticks; 0: never
  // Written only when 10 ms old: every statement of every worker answers,
  // and a line that all of them write on each would bounce between them;
  // readiness asks for an answer within seconds.
  void Answered(Clock::time_point now) {
    // An answer 4 ms after the stored one is dropped, one 12 ms after it is stored. Relaxed order
    // is enough because the number stands alone: no other data is published through it.
    const int64_t t = Ticks(now);
    if (t - answered.load(std::memory_order_relaxed) >= kAnsweredGrain) answered.store(t, std::memory_order_relaxed);
  }
  static constexpr int64_t kAnsweredGrain =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(10)).count();
};

}  // namespace

// Turns the configured host:port into the form handed to the listener, with a numeric address:
// ":9090" gives "9090", "[::1]:9090" stays as it is, and a name is replaced by its first IPv4
// address. A bad value comes back as InvalidArgument, so that Start fails before it builds
// anything.
utils::Result<std::string> ListeningPorts(const std::string& listen) {
  // The last colon, because a bracketed IPv6 host holds colons of its own.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return utils::Status::InvalidArgument(utils::Sprintf("metrics.listen \"%s\" is not host:port", listen));
  }
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  // -1 stands for unreadable. The digit check is still needed: it refuses a sign, a blank or
  // trailing text whatever Atoi64 makes of them, and the range check refuses 65536 and up.
  const int64_t p = utils::Atoi64(port, -1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || p < 0 || p > 65535) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("metrics.listen \"%s\": the port must be a number from 0 to 65535", listen));
  }
  if (host.empty()) return std::to_string(p);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) {
      return utils::Status::InvalidArgument(utils::Sprintf("metrics.listen \"%s\": not an IPv6 address", listen));
    }
    return host + ":" + std::to_string(p);
  }
  in_addr a4{};
  // A dotted IPv4 address passes here and is returned unchanged; only other text reaches the
  // resolver, which can block while it looks the name up.
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
    // A name: its first IPv4 address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return utils::Status::InvalidArgument(
          utils::Sprintf("metrics.listen \"%s\": cannot resolve %s: %s", listen, host, gai_strerror(rc)));
    }
    // The hints asked for AF_INET alone, so each result holds a sockaddr_in. The address is copied
    // out before freeaddrinfo gives the list back.
    a4 = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a4, text, sizeof text);
    host = text;
  }
  return host + ":" + std::to_string(p);
}

// ---- The registry, the families and what the hooks count -------------------

struct Service::State {
  explicit State(const ServiceOptions& o);

  // A copy, so that it lives as long as the State, which hooks and pinger threads can keep beyond
  // the Service and the caller's own options.
  ServiceOptions options;
  // Declared ahead of the families: members are initialised in the order they are declared, and
  // the families below that call Register(*registry) need it built already.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // What every message and statement counts is in sharded series (see
  // metrics/cells.h); the rest in the registry's families.
  ShardedFamily<ShardedCounter> messages{
      "promotion_consumer_messages_total",
      "Messages done with, by topic and outcome (applied, skipped, failed, duplicate)", prometheus::MetricType::Counter};
  prometheus::Family<prometheus::Counter>& retries = prometheus::BuildCounter()
      .Name("promotion_consumer_retries_total")
      .Help("Handler runs tried again, by topic and the failure's kind")
      .Register(*registry);
  ShardedFamily<ShardedHistogram> handler_seconds{"promotion_consumer_handler_seconds",
                                                  "Time of each handler run (retried runs included), by topic",
                                                  prometheus::MetricType::Histogram};
  // The batch handler's runs (empty while the service handles messages one
  // by one): their sizes and times, and each message's time from its
  // arrival at its member to the end of the batch that finished it.
  ShardedFamily<ShardedHistogram> batch_size{"promotion_consumer_batch_size", "Messages in each batch handler run",
                                             prometheus::MetricType::Histogram};
  ShardedFamily<ShardedHistogram> batch_seconds{"promotion_consumer_batch_seconds", "Time of each batch handler run",
                                                prometheus::MetricType::Histogram};
  ShardedFamily<ShardedHistogram> batch_message_seconds{
      "promotion_consumer_batch_message_seconds",
      "Time from a message's arrival at its member to the end of the batch that finished it",
      prometheus::MetricType::Histogram};
  prometheus::Family<prometheus::Gauge>& lag = prometheus::BuildGauge()
      .Name("promotion_consumer_lag")
      .Help("Messages between the committed position and the end of each assigned partition")
      .Register(*registry);
  // Members holding up their partitions or their group (kafka::Options::stall_after).
  prometheus::Gauge& stalled = prometheus::BuildGauge()
      .Name("promotion_consumer_members_stalled")
      .Help("Consumer members with messages waiting that take and finish none, or without an assignment while "
            "their group rebalances, for longer than the stall time")
      .Register(*registry)
      .Add({});
  prometheus::Family<prometheus::Gauge>& committed = prometheus::BuildGauge()
      .Name("promotion_consumer_committed_offset")
      .Help("The last committed position of each assigned partition")
      .Register(*registry);
  ShardedFamily<ShardedHistogram> db_seconds{"promotion_consumer_db_statement_seconds",
                                             "Time of each statement to the server's first answer, by database",
                                             prometheus::MetricType::Histogram};
  prometheus::Family<prometheus::Counter>& db_errors = prometheus::BuildCounter()
      .Name("promotion_consumer_db_errors_total")
      .Help("Failed statements by database and MySQL error number (connect: no connection could be had)")
      .Register(*registry);
  prometheus::Family<prometheus::Gauge>& db_connections = prometheus::BuildGauge()
      .Name("promotion_consumer_db_connections")
      .Help("Open connections of each database's pool, idle or in use")
      .Register(*registry);
  ShardedFamily<ShardedCounter> account_calls{
      "promotion_consumer_account_calls_total",
      "Account-service calls by method and outcome (ok, unavailable, unknown_outcome, error)",
      prometheus::MetricType::Counter};
  ShardedFamily<ShardedHistogram> account_seconds{
      "promotion_consumer_account_call_seconds",
      "Time of each account-service call, repeats on new connections included, by method",
      prometheus::MetricType::Histogram};
  prometheus::Family<prometheus::Counter>& reloads = prometheus::BuildCounter()
      .Name("promotion_consumer_config_reloads_total")
      .Help("Configuration changes from the configuration centre, taken (applied) or refused (failed)")
      .Register(*registry);
  prometheus::Family<prometheus::Gauge>& build_info = prometheus::BuildGauge()
      .Name("promotion_consumer_build_info")
      .Help("The build stamps of the running program")
      .Register(*registry);
  prometheus::Family<prometheus::Counter>& rebalances = prometheus::BuildCounter()
      .Name("promotion_consumer_rebalances_total")
      .Help("Rebalances of the members by kind (assigned, revoked, lost, failed)")
      .Register(*registry);
  prometheus::Family<prometheus::Gauge>& assigned = prometheus::BuildGauge()
      .Name("promotion_consumer_assigned_partitions")
      .Help("Partitions the members of this process hold, by topic")
      .Register(*registry);
  prometheus::Family<prometheus::Gauge>& last_commit = prometheus::BuildGauge()
      .Name("promotion_consumer_last_commit_timestamp_seconds")
      .Help("Time of the last commit that moved each held partition's position (Unix seconds; 0: none yet)")
      .Register(*registry);
  prometheus::Family<prometheus::Counter>& kafka_errors = prometheus::BuildCounter()
      .Name("promotion_consumer_kafka_errors_total")
      .Help("Errors the Kafka client reported (client errors, failed commits), by the client's code name")
      .Register(*registry);

  prometheus::Family<prometheus::Counter>& batch_retries = prometheus::BuildCounter()
      .Name("promotion_consumer_batch_retries_total")
      .Help("Batches run again in place, by reason (duplicate, lock, unavailable, unknown_outcome, row_beaten)")
      .Register(*registry);
  utils::Mutex batch_retries_mu;
  std::map<std::string, prometheus::Counter*, std::less<>> batch_retry_reasons GUARDED_BY(batch_retries_mu);

  // Finds or makes the reason's counter under the lock and increments it after. The pointer stays
  // good outside the lock because counters of this family are never removed.
  void BatchRetried(std::string_view reason) {
    prometheus::Counter* c = nullptr;
    {
      utils::MutexLock lock(batch_retries_mu);
      auto it = batch_retry_reasons.find(reason);
      // The batch's own handful of reasons.
      if (it == batch_retry_reasons.end()) {
        it = batch_retry_reasons.emplace(std::string(reason), &batch_retries.Add({{"reason", std::string(reason)}}))
                 .first;
      }
      c = it->second;
    }
    c->Increment();
  }

  // Indexed by the rebalance kind's numeric value, filled once by the constructor and only read
  // after that, so no lock.
  std::array<prometheus::Counter*, 4> rebalance_kinds{};
  utils::Mutex kafka_errors_mu;
  std::map<std::string, prometheus::Counter*, std::less<>> kafka_error_codes GUARDED_BY(kafka_errors_mu);
  const Clock::time_point started = Clock::now();

  void KafkaError(std::string_view code) {
    prometheus::Counter* c = nullptr;
    {
      utils::MutexLock lock(kafka_errors_mu);
      auto it = kafka_error_codes.find(code);
      // The codes are librdkafka's own names, a fixed set of some 200.
      if (it == kafka_error_codes.end()) {
        it = kafka_error_codes.emplace(std::string(code), &kafka_errors.Add({{"code", std::string(code)}})).first;
      }
      c = it->second;
    }
    c->Increment();
  }

  DeadLetters dead_letters{*registry};

  prometheus::Counter* reload_applied = nullptr;
  prometheus::Counter* reload_failed = nullptr;

  // Every family, in the order a scrape shows them.
  std::vector<prometheus::MetricFamily> Collect() const {
    std::vector<prometheus::MetricFamily> out;
    std::vector<prometheus::MetricFamily> rest = registry->Collect();
    // Moves the named family from rest to out. The name is cleared because a moved-from string has
    // no set value, and the empty name is what keeps the last loop from adding the family a second
    // time.
    auto at = [&](const std::string& name) {
      for (auto& f : rest) {
        if (f.name == name) {
          out.push_back(std::move(f));
          f.name.clear();
        }
      }
    };
    // As the registry orders its own: counters, gauges, histograms.
    messages.CollectInto(out);
    at("promotion_consumer_retries_total");
    at("promotion_consumer_db_errors_total");
    account_calls.CollectInto(out);
    at("promotion_consumer_config_reloads_total");
    at("promotion_consumer_rebalances_total");
    at("promotion_consumer_kafka_errors_total");
    at("promotion_consumer_batch_retries_total");
    at("promotion_consumer_lag");
    at("promotion_consumer_committed_offset");
    at("promotion_consumer_last_commit_timestamp_seconds");
    at("promotion_consumer_assigned_partitions");
    at("promotion_consumer_db_connections");
    CollectPeers(out);
    at("promotion_consumer_build_info");
    handler_seconds.CollectInto(out);
    batch_size.CollectInto(out);
    batch_seconds.CollectInto(out);
    batch_message_seconds.CollectInto(out);
    db_seconds.CollectInto(out);
    account_seconds.CollectInto(out);
    // Registered families that no line above names, such as promotion_consumer_members_stalled,
    // still reach the scrape here.
    for (auto& f : rest) {
      if (!f.name.empty()) out.push_back(std::move(f));
    }
    for (auto& f : ProcessFamilies()) out.push_back(std::move(f));
    return out;
  }

  // Every peer's up and seconds since its last answer, as of now.
  void CollectPeers(std::vector<prometheus::MetricFamily>& out) const;

  // ---- peers
  struct Database {
    std::string name;
    // Taken from the options and not owned: it must stay valid as long as a pinger can still call
    // it, which includes one detached by Stop.
    db::Database* handle = nullptr;
    Peer peer;
    ShardedHistogram* seconds = nullptr;
    prometheus::Gauge* idle = nullptr;
    prometheus::Gauge* in_use = nullptr;
    utils::Mutex mu;
    std::map<std::string, prometheus::Counter*> errors GUARDED_BY(mu);  // by code, made on first use
  };
  std::vector<std::unique_ptr<Database>> databases;
  Peer account;

  // ---- members
  struct Member;
  // Members enter in Started and leave only in Service::Stop; a stopped one stays listed, which is
  // how NotReady can report it.
  utils::Mutex members_mu;
  std::vector<std::shared_ptr<Member>> members GUARDED_BY(members_mu);  // started ones

  // The series of each partition, and the member that set them last.
  struct Series {
    // Null until the member first reports a value: a partition without statistics shows no lag
    // rather than 0.
    prometheus::Gauge* lag = nullptr;
    prometheus::Gauge* committed = nullptr;
    prometheus::Gauge* last_commit = nullptr;
    int64_t lag_value = 0;
    // Tells Forget and ForgetAll whether the series is still theirs to remove; it is only
    // compared, never dereferenced.
    const Member* owner = nullptr;
  };
  utils::Mutex series_mu;
  std::map<std::pair<std::string, int32_t>, Series> series GUARDED_BY(series_mu);
  std::map<const Member*, kafka::PartitionsByTopic> held GUARDED_BY(series_mu);  // by every running member
  std::map<std::string, prometheus::Gauge*> assigned_by_topic GUARDED_BY(series_mu);
  std::map<std::string, LagTrend> trends GUARDED_BY(series_mu);  // each topic's lag in this process

  // The reference points into series and is good until that entry is erased; adding other
  // partitions does not move it, as std::map keeps its nodes in place.
  Series& SeriesOf(const std::string& topic, int32_t partition) REQUIRES(series_mu);
  void SetLag(const Member* m, const std::string& topic, int32_t partition, int64_t v) EXCLUDES(series_mu);
  void SetCommitted(const Member* m, const std::string& topic, int32_t partition, int64_t v) EXCLUDES(series_mu);
  void SetHeld(const Member* m, const kafka::PartitionsByTopic& now) EXCLUDES(series_mu);
  void Forget(const Member* m, const std::string& topic, int32_t partition) EXCLUDES(series_mu);
  void ForgetAll(const Member* m) EXCLUDES(series_mu);
  void RemoveSeries(const Series& s) REQUIRES(series_mu);
  // After a member's statistics: each topic's lag against its trend.
  void TrackLag(Clock::time_point now);

  void RefreshConnections();
};

// Makes ahead of use the series whose labels are known from the start, so that they show as 0 from
// the first scrape, and builds the databases list that the hooks, the pingers and the readiness
// check walk. Nothing is added to databases after this, which is why it is read without a lock.
Service::State::State(const ServiceOptions& o) : options(o) {
  reload_applied = &reloads.Add({{"outcome", "applied"}});
  reload_failed = &reloads.Add({{"outcome", "failed"}});
  build_info
      .Add({{"version", manager::VERSION},
            {"commit", manager::GITHASH},
            {"build_time", manager::BUILDTIME_ISO},
            {"toolchain", manager::TOOLCHAIN}})
      .Set(1);
  for (size_t i = 0; i < rebalance_kinds.size(); ++i) rebalance_kinds[i] = &rebalances.Add({{"kind", kRebalanceKinds[i]}});
  for (const char* code : kKafkaErrors) kafka_error_codes.emplace(code, &kafka_errors.Add({{"code", code}}));
  for (const std::string& t : o.topics) {
    if (!assigned_by_topic.contains(t)) assigned_by_topic[t] = &assigned.Add({{"topic", t}});
  }
  for (const auto& [name, handle] : o.databases) {
    // A database without a handle has no peer: it is neither measured nor pinged nor waited for by
    // readiness.
    if (handle == nullptr) continue;
    auto d = std::make_unique<Database>();
    d->name = name;
    d->handle = handle;
    d->peer.name = "database " + name;
    d->peer.label = name;
    d->seconds = &db_seconds.Add({{"db", name}}, LatencyBuckets());
    d->idle = &db_connections.Add({{"db", name}, {"state", "idle"}});
    d->in_use = &db_connections.Add({{"db", name}, {"state", "in_use"}});
    for (unsigned code : kMappedErrors) {
      const std::string c = std::to_string(code);
      d->errors.emplace(c, &db_errors.Add({{"db", name}, {"code", c}}));
    }
    // The two words that Statements uses when a failure carries no MySQL number.
    for (const char* c : {"connect", "client"}) d->errors.emplace(c, &db_errors.Add({{"db", name}, {"code", c}}));
    databases.push_back(std::move(d));
  }
  account.name = "account service";
  account.label = "account_service";
}

void Service::State::CollectPeers(std::vector<prometheus::MetricFamily>& out) const {
  prometheus::MetricFamily up;
  up.name = "promotion_consumer_peer_up";
  up.help = "1 while the peer answers: a database or the account service answered within the readiness window, "
            "the configuration centre answered its latest request";
  up.type = prometheus::MetricType::Gauge;
  prometheus::MetricFamily quiet;
  quiet.name = "promotion_consumer_peer_last_answer_age_seconds";
  quiet.help = "Seconds since the peer last answered (since the start when it has not answered yet)";
  quiet.type = prometheus::MetricType::Gauge;
  const auto now = Clock::now();
  auto add = [&](const std::string& label, bool answered, Clock::time_point last, bool is_up) {
    const auto age = now - (answered ? last : started);
    prometheus::ClientMetric a;
    a.label.push_back({"peer", label});
    a.gauge.value = is_up ? 1 : 0;
    up.metric.push_back(a);
    prometheus::ClientMetric b;
    b.label.push_back({"peer", label});
    // An answer recorded after now was read would give a negative age; it is shown as 0.
    b.gauge.value = std::max(0.0, std::chrono::duration<double>(age).count());
    quiet.metric.push_back(b);
  };
  // A database or the account service: up while it answered within the
  // readiness window (the pingers ask it after a second of quiet).
  auto add_pinged = [&](const Peer& p) {
    const int64_t last = p.answered.load(std::memory_order_relaxed);
    const auto at = Clock::time_point(Clock::duration(last));
    // With a window of 5 s, an answer 3 s old gives up 1 and age 3, one 8 s old gives up 0 and age
    // 8. A peer that never answered is down, though its age runs from the start of the State.
    add(p.label, last != 0, at, last != 0 && now - at <= options.answered_within);
  };
  for (const auto& d : databases) add_pinged(d->peer);
  if (options.account_service) add_pinged(account);
  // The configuration centre holds its long poll for up to a minute: up
  // while its latest request that ended was answered.
  if (options.config_centre) {
    const tesmar::AnswerTimes t = tesmar::LastAnswers();
    add("config_centre", t.ever, t.answered, t.ever && t.latest_answered);
  }
  out.push_back(std::move(up));
  out.push_back(std::move(quiet));
}

void Service::State::RefreshConnections() {
  for (auto& d : databases) {
    const auto& pool = d->handle->DB;
    if (!pool) continue;
    const db::Pool::Connections c = pool->ConnectionCounts();
    d->idle->Set(static_cast<double>(c.idle));
    d->in_use->Set(static_cast<double>(c.in_use));
  }
}

// Finds or creates the partition's entry. The last-commit gauge is made along with it and starts
// at 0, while lag and committed wait for their first value in SetLag and SetCommitted.
Service::State::Series& Service::State::SeriesOf(const std::string& topic, int32_t partition) {
  Series& s = series[{topic, partition}];
  if (s.last_commit == nullptr) {
    s.last_commit = &last_commit.Add({{"topic", topic}, {"partition", std::to_string(partition)}});
  }
  return s;
}

// The caller has checked that the member holds the partition. Whoever writes last becomes the
// owner, so the previous holder's later Forget leaves the series alone.
void Service::State::SetLag(const Member* m, const std::string& topic, int32_t partition, int64_t v) {
  utils::MutexLock lock(series_mu);
  Series& s = SeriesOf(topic, partition);
  if (s.lag == nullptr) s.lag = &lag.Add({{"topic", topic}, {"partition", std::to_string(partition)}});
  s.lag->Set(static_cast<double>(v));
  s.lag_value = v;
  s.owner = m;
}

void Service::State::SetCommitted(const Member* m, const std::string& topic, int32_t partition, int64_t v) {
  utils::MutexLock lock(series_mu);
  Series& s = SeriesOf(topic, partition);
  if (s.committed == nullptr) {
    s.committed = &committed.Add({{"topic", topic}, {"partition", std::to_string(partition)}});
  }
  s.committed->Set(static_cast<double>(v));
  s.last_commit->Set(UnixNow());
  s.owner = m;
}

// Takes the member's whole holding, not a change to it, then counts every topic again over all
// members: if one holds partitions 0 and 1 and another holds 2, the topic shows 3.
void Service::State::SetHeld(const Member* m, const kafka::PartitionsByTopic& now) {
  utils::MutexLock lock(series_mu);
  if (now.empty()) {
    held.erase(m);
  } else {
    held[m] = now;
  }
  for (const auto& [t, ps] : now) {
    for (int32_t p : ps) {
      // A partition taken has its last-commit series at 0 until its first
      // commit, so that "no commit" is seen also for a partition never
      // committed.
      Series& s = SeriesOf(t, p);
      s.owner = m;
    }
  }
  std::map<std::string, size_t> counts;
  for (const auto& [member, topics] : held) {
    for (const auto& [t, ps] : topics) counts[t] += ps.size();
  }
  // First all to 0, as a topic that nobody holds any more is missing from counts and would keep
  // its old number.
  for (auto& [t, g] : assigned_by_topic) g->Set(0);
  for (const auto& [t, n] : counts) {
    // A topic outside options.topics has no gauge yet: operator[] gives a null pointer, which is
    // filled in here.
    auto& g = assigned_by_topic[t];
    if (g == nullptr) g = &assigned.Add({{"topic", t}});
    g->Set(static_cast<double>(n));
  }
}

// Leaves the pointers in s dangling, so both callers erase the entry right after, under the same
// lock. A gauge never set is null and is skipped.
void Service::State::RemoveSeries(const Series& s) {
  if (s.lag) lag.Remove(s.lag);
  if (s.committed) committed.Remove(s.committed);
  if (s.last_commit) last_commit.Remove(s.last_commit);
}

// Adds up the lag by topic over the partitions held in this process, so partitions at 40 and 60
// give 100, and feeds each sum to the topic's LagTrend. The log speaks only when Add reports a
// change, which keeps steady growth to one warning.
void Service::State::TrackLag(Clock::time_point now) {
  utils::MutexLock lock(series_mu);
  std::map<std::string, int64_t> totals;
  for (const auto& [key, s] : series) {
    if (s.lag != nullptr) totals[key.first] += s.lag_value;
  }
  // Without this a topic whose partitions all moved away would get no more samples and could stay
  // marked as growing; a sum of 0 ends the growth at once.
  for (auto& [topic, t] : trends) {
    if (!totals.contains(topic)) totals[topic] = 0;  // all its partitions given up
  }
  for (const auto& [topic, total] : totals) {
    auto it = trends.find(topic);
    if (it == trends.end()) it = trends.emplace(topic, LagTrend(options.lag_growth_window)).first;
    LagTrend& t = it->second;
    switch (t.Add(now, total)) {
      case LagTrend::Change::kGrowing:
        xlog::Warnf("lag of topic %s has grown for %d s: from %d to %d messages", topic,
                    std::chrono::duration_cast<std::chrono::seconds>(now - t.since()).count(), t.from(), total);
        break;
      // since() still gives the start of the growth just ended, as Add leaves it in place when it
      // clears the growing state.
      case LagTrend::Change::kNormal:
        xlog::Infof("lag of topic %s no longer grows: %d messages, %d s after it began to grow", topic, total,
                    std::chrono::duration_cast<std::chrono::seconds>(now - t.since()).count());
        break;
      case LagTrend::Change::kNone:
        break;
    }
  }
}

void Service::State::Forget(const Member* m, const std::string& topic, int32_t partition) {
  utils::MutexLock lock(series_mu);
  auto it = series.find({topic, partition});
  // Another member of this process may have taken the partition meanwhile.
  if (it == series.end() || it->second.owner != m) return;
  RemoveSeries(it->second);
  series.erase(it);
}

// Used when a member stops: removes what it still owns and leaves partitions that another member
// has taken over.
void Service::State::ForgetAll(const Member* m) {
  utils::MutexLock lock(series_mu);
  for (auto it = series.begin(); it != series.end();) {
    if (it->second.owner != m) {
      ++it;
      continue;
    }
    RemoveSeries(it->second);
    it = series.erase(it);
  }
}

// ---- The runner's hooks ------------------------------------------------------

namespace {

// Counts one topic's messages and handler times. The series are looked up in the constructor and
// kept as pointers, so the usual calls per message do no label lookup. It refers to the State
// without holding it; the Runner that owns the Meter does that.
class Meter final : public kafka::TopicMeter {
 public:
  Meter(Service::State& s, const std::string& topic)
      : retries_(s.retries), topic_(topic), seconds_(&s.handler_seconds.Add({{"topic", topic}}, LatencyBuckets())) {
    outcomes_[static_cast<size_t>(kafka::Outcome::kApplied)] = &s.messages.Add({{"topic", topic}, {"outcome", "applied"}});
    outcomes_[static_cast<size_t>(kafka::Outcome::kSkipped)] = &s.messages.Add({{"topic", topic}, {"outcome", "skipped"}});
    outcomes_[static_cast<size_t>(kafka::Outcome::kFailed)] = &s.messages.Add({{"topic", topic}, {"outcome", "failed"}});
    outcomes_[static_cast<size_t>(kafka::Outcome::kDuplicate)] =
        &s.messages.Add({{"topic", topic}, {"outcome", "duplicate"}});
    // The kinds a run is tried again for; any other is made on first use.
    for (utils::Code c : {utils::Code::kUnavailable, utils::Code::kAborted, utils::Code::kUnknownOutcome}) {
      reasons_[static_cast<size_t>(c)].store(&retries_.Add({{"topic", topic}, {"reason", KindLabel(c)}}));
    }
  }

  // Counts the final run; Retried counts the ones before it. A message that fails twice and is
  // then applied adds 2 to the retries, 1 to applied and 3 handler times.
  void Done(kafka::Outcome o, std::chrono::nanoseconds took) override {
    outcomes_[static_cast<size_t>(o)]->Increment();
    seconds_->Observe(took);
  }

  void Retried(utils::Code reason, std::chrono::nanoseconds took) override {
    // A code past the table is counted in the last slot, kInternal, instead of reading outside the
    // array.
    const auto i = std::min(static_cast<size_t>(reason), kCodes - 1);
    prometheus::Counter* c = reasons_[i].load(std::memory_order_acquire);
    // Two threads may both find null here. Both then call Add with the same labels, for which the
    // family returns the same counter, so whichever store comes last changes nothing.
    if (c == nullptr) {
      c = &retries_.Add({{"topic", topic_}, {"reason", KindLabel(static_cast<utils::Code>(i))}});
      reasons_[i].store(c, std::memory_order_release);
    }
    c->Increment();
    seconds_->Observe(took);
  }

  // No handler ran, so there is no time to observe.
  void PassedOver() override { outcomes_[static_cast<size_t>(kafka::Outcome::kSkipped)]->Increment(); }

 private:
  prometheus::Family<prometheus::Counter>& retries_;
  const std::string topic_;
  ShardedHistogram* seconds_;
  std::array<ShardedCounter*, 4> outcomes_{};
  // Atomic because Retried fills slots while other threads read them; outcomes_ is set in the
  // constructor alone and needs no such care.
  std::array<std::atomic<prometheus::Counter*>, kCodes> reasons_{};
};

}  // namespace

// One consumer member's view: its loop thread reports here, and the probes read the three atomics
// from other threads. State lists the member and the member holds the State, a cycle that
// Service::Stop breaks by clearing the list.
struct Service::State::Member final : kafka::MemberObserver, std::enable_shared_from_this<Member> {
  explicit Member(std::shared_ptr<State> s) : state(std::move(s)) {}

  void Started() override {
    // Set before the member is listed: NotHealthy would take the initial 0 for a loop quiet since
    // the clock's start.
    polled.store(Ticks(Clock::now()), std::memory_order_relaxed);
    utils::MutexLock lock(state->members_mu);
    state->members.push_back(shared_from_this());
  }
  void Polled() override { polled.store(Ticks(Clock::now()), std::memory_order_relaxed); }
  // The argument is the member's full holding and replaces held. The assigned flag is never
  // cleared again, so NotReady's wait for an assignment is over after the first one, even if the
  // partitions are later given up.
  void Assigned(const kafka::PartitionsByTopic& now) override {
    loop.Check();
    held = now;
    state->SetHeld(this, held);
    assigned.store(true, std::memory_order_release);
  }
  void GaveUp(const kafka::PartitionsByTopic& given) override {
    loop.Check();
    for (const auto& [t, ps] : given) {
      auto h = held.find(t);
      for (int32_t p : ps) {
        state->Forget(this, t, p);
        if (h != held.end()) std::erase(h->second, p);
      }
      // A topic left without partitions is dropped, so held becomes empty with the last one and
      // SetHeld removes the member's entry.
      if (h != held.end() && h->second.empty()) held.erase(h);
    }
    state->SetHeld(this, held);
  }
  void Rebalanced(Rebalance kind) override {
    // A kind outside the table is ignored rather than written past its end.
    const auto i = static_cast<size_t>(kind);
    if (i < state->rebalance_kinds.size()) state->rebalance_kinds[i]->Increment();
  }
  void ClientError(std::string_view code) override { state->KafkaError(code); }
  void Committed(const std::string& topic, int32_t partition, int64_t committed) override {
    // A late answer for a partition given up meanwhile brings no series back.
    if (Holds(topic, partition)) state->SetCommitted(this, topic, partition, committed);
  }
  void Statistics(std::string_view json) override {
    for (const PartitionLag& l : ConsumerLags(json)) {
      // Only what this member holds: the statistics also list partitions
      // it knows of without holding them.
      if (Holds(l.topic, l.partition)) state->SetLag(this, l.topic, l.partition, l.lag);
    }
    // After the loop, so that the sums include this whole report and not a mix of old and new
    // lags.
    state->TrackLag(Clock::now());
  }
  bool Holds(const std::string& topic, int32_t partition) const {
    auto h = held.find(topic);
    return h != held.end() && std::find(h->second.begin(), h->second.end(), partition) != h->second.end();
  }
  // All members share the gauge, so the calls must come in pairs: a second true without a false
  // between would count the member twice.
  void Stalled(bool on) override {
    if (on) {
      state->stalled.Increment();
    } else {
      state->stalled.Decrement();
    }
  }
  // The member stays in the State's list with stopped set: NotReady goes on reporting it, and
  // NotHealthy no longer expects its loop to turn.
  void Stopped() override {
    stopped.store(true, std::memory_order_release);
    state->ForgetAll(this);
    state->SetHeld(this, {});
  }

  std::shared_ptr<State> state;
  utils::ThreadRole loop{"a consumer member's loop thread"};
  kafka::PartitionsByTopic held;  // loop thread only
  std::atomic<bool> assigned{false};
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> polled{0};
};

namespace {

// Hands the consumer its hooks: a Meter per topic, a Member per consumer member and the batch
// series. It holds the State, so the Meters stay usable for as long as the Runner lives, even
// after the Service is gone.
class Runner final : public kafka::Observer {
 public:
  explicit Runner(std::shared_ptr<Service::State> s) : state_(std::move(s)) {
    for (const std::string& t : state_->options.topics) {
      if (!fixed_.contains(t)) fixed_.emplace(t, std::make_unique<Meter>(*state_, t));
    }
  }

  void Batch(size_t messages, std::chrono::nanoseconds took) override {
    // The pointers below are null until Batches has run.
    Batches();
    batch_size_->ObserveCount(messages);
    batch_seconds_->Observe(took);
  }

  void BatchFinished(std::span<const std::chrono::nanoseconds> since_arrival) override {
    Batches();
    for (auto d : since_arrival) batch_message_seconds_->Observe(d);
  }

  kafka::TopicMeter* Topic(std::string_view topic) override {
    // The subscribed topics: a lookup in a map nobody changes, no lock.
    if (auto it = fixed_.find(topic); it != fixed_.end()) return it->second.get();
    // Topics outside the options, made on first use under the lock. The Meter lives in a
    // unique_ptr and is never erased, so the returned pointer stays valid for the Runner's life.
    utils::MutexLock lock(mu_);
    auto it = others_.find(topic);
    if (it == others_.end()) it = others_.emplace(std::string(topic), std::make_unique<Meter>(*state_, std::string(topic))).first;
    return it->second.get();
  }

  std::shared_ptr<kafka::MemberObserver> NewMember() override {
    return std::make_shared<Service::State::Member>(state_);
  }

  std::chrono::milliseconds StatisticsInterval() const override { return state_->options.statistics_interval; }

  std::shared_ptr<kafka::DeadLetterMeter> NewDeadLetter(std::string_view topic) override {
    return state_->dead_letters.NewMember(topic, state_);
  }

 private:
  // The batch series, made with the first batch (a service handling its
  // messages one by one shows none); a cheap check after that.
  void Batches() {
    std::call_once(batches_made_, [this] {
      batch_size_ = &state_->batch_size.Add({}, BatchSizeBuckets());
      batch_seconds_ = &state_->batch_seconds.Add({}, LatencyBuckets());
      batch_message_seconds_ = &state_->batch_message_seconds.Add({}, LatencyBuckets());
    });
  }

  std::shared_ptr<Service::State> state_;
  std::map<std::string, std::unique_ptr<Meter>, std::less<>> fixed_;
  utils::Mutex mu_;
  std::map<std::string, std::unique_ptr<Meter>, std::less<>> others_ GUARDED_BY(mu_);
  // Set once, under the once flag, which also publishes them.
  std::once_flag batches_made_;
  ShardedHistogram* batch_size_ = nullptr;
  ShardedHistogram* batch_seconds_ = nullptr;
  ShardedHistogram* batch_message_seconds_ = nullptr;
};

// Records the statements of one database: time, errors by code and whether the server answered.
// The pinger's SELECT 1 is recorded here too, which is how an idle database keeps its answer time
// fresh.
class Statements final : public db::StatementObserver {
 public:
  Statements(std::shared_ptr<Service::State> s, Service::State::Database* d) : state_(std::move(s)), d_(d) {}

  void Statement(Clock::duration took, const utils::Status& result, unsigned err, bool connected) override {
    d_->seconds->Observe(took);
    // A refused statement still proves the server is there; only kUnavailable and kUnknownOutcome
    // leave the answer time as it was.
    if (result.ok() || !NoAnswer(result)) d_->peer.Answered(Clock::now());
    // From here on only failures are counted. Number 1213 gives code "1213"; without a number the
    // code is "client" when a connection was there and "connect" when none could be had.
    if (result.ok()) return;
    // Bounded: MySQL's error numbers, or one of two words.
    const std::string code = err != 0 ? std::to_string(err) : connected ? "client" : "connect";
    prometheus::Counter* c = nullptr;
    {
      utils::MutexLock lock(d_->mu);
      auto it = d_->errors.find(code);
      if (it == d_->errors.end()) {
        it = d_->errors.emplace(code, &state_->db_errors.Add({{"db", d_->name}, {"code", code}})).first;
      }
      c = it->second;
    }
    c->Increment();
  }

 private:
  std::shared_ptr<Service::State> state_;
  // Points into state_->databases; state_ above keeps it alive.
  Service::State::Database* d_;
};

// Does for account-service calls what Statements does for a database, with the method and one of
// four outcomes as labels. The account pinger's Test call is recorded here as well.
class Calls final : public hulvoclient::CallObserver {
 public:
  explicit Calls(std::shared_ptr<Service::State> s) : state_(std::move(s)) {
    for (const char* m : kAccountMethods) Find(m);
  }

  void Call(const std::string& method, Clock::duration took, const utils::Status& result) override {
    if (result.ok() || !NoAnswer(result)) state_->account.Answered(Clock::now());
    // The numbers index Method::outcomes and must keep the order of the names in Find: 0 ok, 1
    // unavailable, 2 unknown_outcome, 3 error.
    size_t o = 0;  // ok
    if (!result.ok()) {
      o = result.code() == utils::Code::kUnavailable      ? 1
          : result.code() == utils::Code::kUnknownOutcome ? 2
                                                          : 3;
    }
    Method* m = Find(method);
    m->outcomes[o]->Increment();
    m->seconds->Observe(took);
  }

 private:
  struct Method {
    std::array<ShardedCounter*, 4> outcomes{};
    ShardedHistogram* seconds = nullptr;
  };

  // The method's series, made on its first call (the table has 76 methods;
  // the service calls a few).
  Method* Find(const std::string& method) {
    {
      utils::ReaderLock lock(mu_);
      auto it = methods_.find(method);
      if (it != methods_.end()) return it->second.get();
    }
    utils::WriterLock lock(mu_);
    // Looked up again, since another thread may have made the entry between the two locks; only a
    // still empty one is filled.
    auto& m = methods_[method];
    if (!m) {
      m = std::make_unique<Method>();
      const char* names[] = {"ok", "unavailable", "unknown_outcome", "error"};
      for (size_t i = 0; i < 4; ++i) {
        m->outcomes[i] = &state_->account_calls.Add({{"method", method}, {"outcome", names[i]}});
      }
      m->seconds = &state_->account_seconds.Add({{"method", method}}, LatencyBuckets());
    }
    // The Method sits on the heap and is never erased, so the pointer is good after the lock is
    // gone.
    return m.get();
  }

  std::shared_ptr<Service::State> state_;
  utils::SharedMutex mu_;
  std::map<std::string, std::unique_ptr<Method>> methods_ GUARDED_BY(mu_);
};

}  // namespace

// What the Service shares with its threads. Pingers hold a plain pointer to it, so it may be
// destroyed only once running is 0 and they are joined; otherwise Stop gives it up undestroyed.
struct Service::Server {
  std::unique_ptr<HttpServer> http;

  // Pingers, one per peer, and their end.
  utils::Mutex mu;
  // Serves both ways: Stop wakes the waiting pingers, and each ending pinger wakes Stop.
  utils::CondVar cv;
  bool stop GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;
  std::vector<std::thread> pingers;
};

namespace {

// One peer's pinger: asks the peer whenever it has been quiet for
// ping_after, until the stop.
void RunPinger(const std::shared_ptr<Service::State>& state, Service::Server* server, Peer* peer,
               const std::function<void()>& ping) {
  const auto quiet = state->options.ping_after;
  // With ping_after at 1 s the peer is looked at every 250 ms, so a ping comes at most about that
  // much late; the floor of 100 ms keeps a very short setting from making the loop spin.
  const auto period = std::max(std::chrono::milliseconds(100), quiet / 4);
  utils::MutexLock lock(server->mu);
  while (!server->stop) {
    const int64_t last = peer->answered.load(std::memory_order_relaxed);
    // Traffic that was answered within the quiet time makes a ping needless; a peer that has never
    // answered is asked at once.
    if (last == 0 || Clock::now() - Clock::time_point(Clock::duration(last)) >= quiet) {
      // A ping can block until its time-out. Holding the lock through it would stall the other
      // pingers and keep Stop from setting its flag.
      lock.Unlock();
      try {
        ping();  // the hooks record an answer
      } catch (...) {
        // A failed ping is a missing answer, nothing more.
      }
      lock.Lock();
      // Stop may have notified while the lock was free; waiting now would miss that and lose a
      // whole period.
      if (server->stop) break;
    }
    // Also after a failed ping: a peer that is down is asked once a period.
    server->cv.WaitFor(server->mu, period);
  }
  // Under the lock, as Stop's wait reads running; at 0 it goes on to join the threads.
  --server->running;
  server->cv.NotifyAll();
}

}  // namespace

// Builds the State, opens the listener, installs the hooks and starts the pingers, in that order.
// Failure to parse or to listen returns before any hook is installed or thread started, and a
// Service already built is then torn down by its destructor.
utils::Result<std::unique_ptr<Service>> Service::Start(const ServiceOptions& options) {
  auto listening = ListeningPorts(options.listen);
  if (!listening.ok()) return listening.status();
  std::unique_ptr<Service> svc(new Service());
  svc->state_ = std::make_shared<State>(options);
  svc->server_ = std::make_unique<Server>();
  std::shared_ptr<State> state = svc->state_;
  // A plain pointer in the handlers: holding the Service there would make a cycle, as it owns the
  // listener. Stop ends the listener before the object goes.
  Service* self = svc.get();

  std::vector<HttpRoute> routes;
  routes.push_back({"/metrics",
                    [state, self] {
                      state->RefreshConnections();
                      std::vector<prometheus::MetricFamily> families = state->Collect();
                      // What the probes answer, for alerts and panels.
                      families.push_back(OneGauge("promotion_consumer_ready",
                                                  "1 while /readyz answers 200, else 0", self->NotReady().empty()));
                      families.push_back(OneGauge("promotion_consumer_healthy",
                                                  "1 while /healthz answers 200, else 0", self->NotHealthy().empty()));
                      return HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8",
                                        prometheus::TextSerializer().Serialize(families)};
                    },
                    true});
  // Liveness looks only at the members' loops, so a database outage turns /readyz to 503 and
  // leaves /healthz at 200.
  routes.push_back({"/healthz", [self] {
                      const std::string why = self->NotHealthy();
                      if (why.empty()) return HttpAnswer{200, "text/plain; charset=utf-8", "ok\n"};
                      return HttpAnswer{503, "text/plain; charset=utf-8", "not healthy: " + why + "\n"};
                    }});
  routes.push_back({"/readyz", [self] {
                      const std::string why = self->NotReady();
                      if (why.empty()) return HttpAnswer{200, "text/plain; charset=utf-8", "ok\n"};
                      return HttpAnswer{503, "text/plain; charset=utf-8", "not ready: " + why + "\n"};
                    }});
  // The State is complete by now, as a request can arrive the moment the listener is up.
  auto http = HttpServer::Start(*listening, std::move(routes));
  if (!http.ok()) {
    return utils::Status::Unavailable(
        utils::Sprintf("metrics: cannot listen on %s: %s", options.listen, http.status().message()));
  }
  svc->server_->http = std::move(http).value();
  // Read back from the listener, since the setting may name port 0.
  svc->port_ = svc->server_->http->port();

  // The hooks.
  for (auto& d : state->databases) d->handle->SetObserver(std::make_shared<Statements>(state, d.get()));
  if (options.account_service) hulvoclient::SetCallObserver(std::make_shared<Calls>(state));
  cfg::SetReloadObserver([state](bool taken) { (taken ? state->reload_applied : state->reload_failed)->Increment(); });

  // The pingers.
  Server* server = svc->server_.get();
  utils::MutexLock lock(server->mu);  // the pingers start counted
  for (auto& d : state->databases) {
    db::Database* h = d->handle;
    server->running++;
    server->pingers.emplace_back([state, server, peer = &d->peer, h] {
      // The ping's outcome is taken by the statement observer hook; the
      // result itself says nothing more.
      RunPinger(state, server, peer, [h] { (void)h->SelectOne("SELECT 1"); });
    });
  }
  if (options.account_service) {
    server->running++;
    server->pingers.emplace_back([state, server] {
      // As above: the call observer hook records the answer.
      RunPinger(state, server, &state->account, [] { (void)hulvoclient::Client()->Test(""); });
    });
  }
  return svc;
}

// The returned function holds the State alone, so it can be called after the Service is gone.
std::function<void(std::string_view)> Service::BatchRetries() const {
  std::shared_ptr<State> state = state_;
  return [state](std::string_view reason) { state->BatchRetried(reason); };
}

Service::~Service() {
  if (!stopped_) Stop(Clock::now() + std::chrono::seconds(5));
}

// Returns whether every pinger ended before the deadline. Only the first call does the work, and a
// later one returns true whatever the first returned. stopped_ is read and set without a lock, so
// calls must not overlap. It also runs on a Service whose listener never opened, where http is
// null.
bool Service::Stop(Clock::time_point deadline) {
  if (stopped_) return true;
  stopped_ = true;
  for (auto& d : state_->databases) d->handle->SetObserver(nullptr);
  if (state_->options.account_service) hulvoclient::SetCallObserver(nullptr);
  cfg::SetReloadObserver(nullptr);
  // The listener first: its handlers use this object.
  if (server_->http) server_->http->Stop();
  // Each member's observer holds the state: the state's list of them goes, so
  // that the state ends with the last of them.
  {
    utils::MutexLock lock(state_->members_mu);
    state_->members.clear();
  }
  bool ended = true;
  {
    utils::MutexLock lock(server_->mu);
    // Set under the lock, so a pinger cannot check the flag, miss the change and then sleep
    // through the notification.
    server_->stop = true;
    server_->cv.NotifyAll();
    // Gives true once running is 0, false if the deadline passes with a ping still out. The wait
    // releases the lock, which the pingers need to finish.
    ended = server_->cv.WaitUntil(server_->mu, deadline, [this]() REQUIRES(server_->mu) { return server_->running == 0; });
  }
  for (auto& t : server_->pingers) {
    if (ended) {
      t.join();
    } else {
      // A ping still waits for its peer: the thread holds the state and the
      // server stays (never destroyed) so that it can finish.
      t.detach();
    }
  }
  if (!ended) (void)server_.release();
  return ended;
}

std::shared_ptr<kafka::Observer> Service::KafkaObserver() const { return std::make_shared<Runner>(state_); }

// Gathers each reason the process is not ready for work, joined by "; "; an empty string means
// ready. It checks in turn the members, the peers and the dead letters. Peers are not asked
// anything here: only their recorded answer times are read.
std::string Service::NotReady() const {
  std::vector<std::string> why;
  const auto now = Clock::now();
  {
    utils::MutexLock lock(state_->members_mu);
    // Named in full, not through a reference, so that the analysis sees the
    // lock.
    const int64_t want = std::max<int64_t>(0, state_->options.members);
    // Of 4 wanted with 3 started the reason is "3 of 4 consumer members running"; once one has
    // stopped, only the stopped count is given.
    const auto running = static_cast<int64_t>(std::count_if(state_->members.begin(), state_->members.end(),
                                                            [](const auto& m) { return !m->stopped.load(); }));
    const auto stopped = static_cast<int64_t>(state_->members.size()) - running;
    if (stopped > 0) why.push_back(utils::Sprintf("%d consumer member(s) stopped", stopped));
    if (running < want && stopped == 0) {
      why.push_back(utils::Sprintf("%d of %d consumer members running", running, want));
    }
    const auto waiting = static_cast<int64_t>(std::count_if(
        state_->members.begin(), state_->members.end(),
        [](const auto& m) { return !m->stopped.load() && !m->assigned.load(); }));
    if (waiting > 0) why.push_back(utils::Sprintf("%d consumer member(s) without an assignment yet", waiting));
  }
  auto check = [&](const Peer& p) {
    const int64_t last = p.answered.load(std::memory_order_relaxed);
    // 0 means never, so it must not go into the subtraction below, which would give the clock's
    // whole age.
    if (last == 0) {
      why.push_back(p.name + " has not answered yet");
      return;
    }
    const auto quiet = now - Clock::time_point(Clock::duration(last));
    // An age equal to the window still passes, as in CollectPeers, so readiness and peer_up agree
    // at the limit.
    if (quiet > state_->options.answered_within) {
      why.push_back(utils::Sprintf("%s has not answered for %d s", p.name,
                                   std::chrono::duration_cast<std::chrono::seconds>(quiet).count()));
    }
  };
  for (const auto& d : state_->databases) check(d->peer);
  if (state_->options.account_service) check(state_->account);
  for (std::string& s : state_->dead_letters.Stuck(now, state_->options.answered_within)) why.push_back(std::move(s));
  std::string out;
  for (const auto& w : why) {
    if (!out.empty()) out += "; ";
    out += w;
  }
  return out;
}

// Tells of the first running member whose loop has not called Polled for longer than
// stalled_after, or returns an empty string. No members at all counts as healthy; that lack is
// NotReady's to report.
std::string Service::NotHealthy() const {
  const auto now = Clock::now();
  utils::MutexLock lock(state_->members_mu);
  for (const auto& m : state_->members) {
    // A stopped member polls no more, and its old time would make the process unhealthy for good.
    if (m->stopped.load()) continue;
    const auto quiet = now - Clock::time_point(Clock::duration(m->polled.load(std::memory_order_relaxed)));
    if (quiet > state_->options.stalled_after) {
      return utils::Sprintf("a consumer member's loop has not turned for %d s",
                            std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
    }
  }
  return {};
}

}  // namespace metrics
