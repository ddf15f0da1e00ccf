// group-lag: how far a Kafka consumer group is behind the end of its topics.
//
//   group-lag -b BROKERS -g GROUP -t TOPIC[,TOPIC...] [--wait-idle SECONDS]
//             [--timeout SECONDS] [--min-end N]
//
// Prints one line "end=<E> committed=<C> lag=<E-C>" summed over every
// partition of the topics (a partition without a committed offset counts
// from its low watermark). With --wait-idle it polls twice a second and
// returns once the lag is 0, or has not moved for that many seconds (a
// message whose handler declines it is never committed when it is the last
// one of its partition; only after the group has committed anything), or
// --timeout passes; it prints one line per change
// on stderr ("t=<seconds since start> end= committed= lag=") and the final
// line on stdout. --min-end makes it wait until the
// topics hold at least N messages before it judges the lag.
//
// Exit status: 0 lag 0, 1 lag left, 2 usage or Kafka error.
// The local stack and the benchmark suite use it to know when the service has
// worked through a stream.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Totals {
  long long end = 0;
  long long committed = 0;
  long long lag() const { return end - committed; }
};

using Handle = std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)>;
using PartList = std::unique_ptr<rd_kafka_topic_partition_list_t, decltype(&rd_kafka_topic_partition_list_destroy)>;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Lists the partitions of every topic from the cluster metadata.
bool Partitions(rd_kafka_t* rk, const std::vector<std::string>& topics, rd_kafka_topic_partition_list_t* list,
                std::string* err) {
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 1, nullptr, &md, 5000);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *err = rd_kafka_err2str(e);
    return false;
  }
  for (const auto& t : topics) {
    bool found = false;
    for (int i = 0; i < md->topic_cnt; i++) {
      if (t != md->topics[i].topic) continue;
      found = true;
      for (int p = 0; p < md->topics[i].partition_cnt; p++) {
        rd_kafka_topic_partition_list_add(list, t.c_str(), md->topics[i].partitions[p].id);
      }
    }
    if (!found) {
      rd_kafka_metadata_destroy(md);
      *err = "unknown topic " + t;
      return false;
    }
  }
  rd_kafka_metadata_destroy(md);
  return true;
}

bool Measure(rd_kafka_t* rk, const std::vector<std::string>& topics, Totals* out, std::string* err) {
  PartList list(rd_kafka_topic_partition_list_new(8), &rd_kafka_topic_partition_list_destroy);
  if (!Partitions(rk, topics, list.get(), err)) return false;
  rd_kafka_resp_err_t e = rd_kafka_committed(rk, list.get(), 5000);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *err = std::string("committed offsets: ") + rd_kafka_err2str(e);
    return false;
  }
  Totals t;
  for (int i = 0; i < list->cnt; i++) {
    auto& tp = list->elems[i];
    int64_t lo = 0, hi = 0;
    e = rd_kafka_query_watermark_offsets(rk, tp.topic, tp.partition, &lo, &hi, 5000);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      *err = std::string("watermarks: ") + rd_kafka_err2str(e);
      return false;
    }
    int64_t committed = tp.offset >= 0 ? tp.offset : lo;
    t.end += hi - lo;
    t.committed += committed - lo;
  }
  *out = t;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: group-lag -b BROKERS -g GROUP -t TOPIC[,TOPIC...] [--wait-idle SECONDS] "
               "[--timeout SECONDS] [--min-end N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string brokers, group, topics_arg;
  double wait_idle = -1, timeout = 600;
  long long min_end = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-b" && (v = next())) brokers = v;
    else if (a == "-g" && (v = next())) group = v;
    else if (a == "-t" && (v = next())) topics_arg = v;
    else if (a == "--wait-idle" && (v = next())) wait_idle = std::atof(v);
    else if (a == "--timeout" && (v = next())) timeout = std::atof(v);
    else if (a == "--min-end" && (v = next())) min_end = std::atoll(v);
    else return Usage();
  }
  auto topics = Split(topics_arg);
  if (brokers.empty() || group.empty() || topics.empty()) return Usage();

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "group-lag: %s\n", errstr);
    rd_kafka_conf_destroy(conf);
    return 2;
  }
  // A consumer handle that never subscribes: it only asks the group
  // coordinator for committed offsets, so it never joins the group.
  Handle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr), &rd_kafka_destroy);
  if (!rk) {
    std::fprintf(stderr, "group-lag: %s\n", errstr);
    return 2;
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto elapsed = [&](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  Totals t;
  std::string err;
  if (wait_idle < 0) {
    if (!Measure(rk.get(), topics, &t, &err)) {
      std::fprintf(stderr, "group-lag: %s\n", err.c_str());
      return 2;
    }
  } else {
    long long last_lag = -1;
    auto last_change = Clock::now();
    for (;;) {
      if (!Measure(rk.get(), topics, &t, &err)) {
        if (elapsed(start) > timeout) {
          std::fprintf(stderr, "group-lag: %s\n", err.c_str());
          return 2;
        }
      } else {
        if (t.lag() != last_lag) {
          std::fprintf(stderr, "t=%.3f end=%lld committed=%lld lag=%lld\n", elapsed(start), t.end, t.committed,
                       t.lag());
          last_lag = t.lag();
          last_change = Clock::now();
        }
        // Idle counts only once the group has committed something: before that
        // the service may still be joining the group.
        bool idle = t.committed > 0 && elapsed(last_change) >= wait_idle;
        if (t.end >= min_end && (t.lag() == 0 || idle)) break;
      }
      if (elapsed(start) > timeout) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  std::printf("end=%lld committed=%lld lag=%lld\n", t.end, t.committed, t.lag());
  return t.lag() == 0 ? 0 : 1;
}
