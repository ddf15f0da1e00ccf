// Events per second of the service executable with delay added on its
// database link, as with a database in another zone:
//
//   bench_netfault [--batch-size 1] [--batch-linger-ms 5] [--delay 50+10] [--messages 20000] [--seconds 60]
//                  [--users 10000] [--partitions 16] [--workers 16] [--members 1]
//
// The network is the network-fault tests' lab (tests/netfault/lab.h): the
// database in a namespace of its own, reached through two VDE switches with
// a wirefilter between them that delays every packet by --delay each way
// (its syntax: "50+10" is 50 ms plus or minus 10, uniformly); the
// account-service stand-in in another; this program, the mock Kafka cluster,
// the configuration server and the service in a third. Needs root,
// iproute2, nftables and vde2; says so and exits 2 without them.
//
// The service (build/src/promotion-consumer, --members x --workers,
// exactly_once on; --batch-size N above 1 sets db.batch_size N) starts on
// empty topics; once it has committed a probe of every partition, the delay
// is set and the round trip of a statement through it timed. Then the
// mixed stream of the other benchmarks (60% login, 30% game exit, 10%
// promotion increment, over users who all have rows) is produced at once,
// --messages of it, and the group's committed offsets are read every
// second until all are committed or --seconds have passed. The rate is
// the messages committed from the first commit seen to the last sample,
// over that time (commits happen once a second: about a second of
// uncertainty over the window). Also printed: the service's CPU and its
// server's per message over the window, its peak resident memory, and the
// machine's load. The last line is "summary-netfault ...".

#include <librdkafka/rdkafka.h>
#include <mariadb/mysql.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/machine.h"
#include "../common/scrape.h"
#include "account_stub.h"
#include "apollo_server.h"
#include "child_process.h"
#include "lab.h"
#include "mariadb_server.h"
#include "mock_cluster.h"
#include "schema_file.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netfault::Peer;

struct Options {
  int batch_size = 1;
  int batch_linger_ms = 5;
  std::string delay = "50+10";
  int messages = 20000;
  int seconds = 60;
  int users = 10000;
  int partitions = 16;
  int workers = 16;
  int members = 1;
};

constexpr uint64_t kFirstUser = 100000;
const std::vector<std::string> kTopics = {"login", "enterexit", "promotion"};

[[noreturn]] void Die(const std::string& what, int rc = 1) {
  std::fprintf(stderr, "bench_netfault: %s\n", what.c_str());
  std::exit(rc);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of a process, -1 when it is gone.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.rfind(") ");
  if (at == std::string::npos) return -1;
  std::istringstream rest(text.substr(at + 2));
  std::string f;
  double user = 0, sys = 0;
  for (int i = 3; rest >> f; ++i) {
    if (i == 14) user = std::atof(f.c_str());
    if (i == 15) {
      sys = std::atof(f.c_str());
      break;
    }
  }
  return (user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in KiB ("VmHWM"), 0 when missing.
int64_t StatusKib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
  }
  return 0;
}

pid_t ServerPid(const testdb::MariaDB& srv) {
  std::ifstream in(srv.socket().substr(0, srv.socket().rfind('/')) + "/mysqld.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// The median time of `n` round trips of "SELECT 1" to the database at
// `address`, in ms, over a connection of its own (the link under test).
double RoundTripMs(const testdb::MariaDB& db, const std::string& address, int n) {
  MYSQL* c = mysql_init(nullptr);
  unsigned timeout = 10;
  mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_real_connect(c, address.c_str(), db.user().c_str(), db.pass().c_str(), nullptr, db.port(), nullptr, 0) ==
      nullptr) {
    std::string why = mysql_error(c);
    mysql_close(c);
    Die("connect to " + address + ": " + why);
  }
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto a = Clock::now();
    if (mysql_query(c, "SELECT 1") != 0) Die(std::string("SELECT 1: ") + mysql_error(c));
    if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
    ms.push_back(Seconds(Clock::now() - a) * 1e3);
  }
  mysql_close(c);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The server's count of statements run ("Questions"), over its local
// socket (no delay), -1 when it cannot be read.
double Questions(const testdb::MariaDB& db) {
  MYSQL* c = mysql_init(nullptr);
  double v = -1;
  if (mysql_real_connect(c, nullptr, "root", "", nullptr, 0, db.socket().c_str(), 0) != nullptr &&
      mysql_query(c, "SHOW GLOBAL STATUS LIKE 'Questions'") == 0) {
    if (MYSQL_RES* r = mysql_store_result(c)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[1] != nullptr) v = std::atof(row[1]);
      mysql_free_result(r);
    }
  }
  mysql_close(c);
  return v;
}

class Producer {
 public:
  explicit Producer(const std::string& bootstrap) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (auto [k, v] : {std::pair{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "20"},
                        {"queue.buffering.max.messages", "1000000"}, {"log_level", "0"}}) {
      rd_kafka_conf_set(conf, k, v, err, sizeof err);
    }
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk_ == nullptr) Die(std::string("producer: ") + err);
  }
  ~Producer() { rd_kafka_destroy(rk_); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  void Send(const std::string& topic, int partition, const std::string& key, const std::string& value) {
    rd_kafka_resp_err_t e;
    while ((e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                                  RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                  RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                                  RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END)) ==
           RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk_, 10);
    }
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) Die(std::string("produce: ") + rd_kafka_err2str(e));
    ++sent_[topic];
  }
  void Flush() {
    if (rd_kafka_flush(rk_, 60000) != RD_KAFKA_RESP_ERR_NO_ERROR) Die("flush timed out");
  }
  int64_t Sent() const {
    int64_t n = 0;
    for (const auto& [t, k] : sent_) n += k;
    return n;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  std::map<std::string, int64_t> sent_;
};

// The mixed stream over the users who have rows, each user's messages in
// one partition of each topic; every login at a time of its own, later
// than the one before it (up to 2,500,000 messages).
void ProduceStream(const Options& o, Producer& out) {
  std::mt19937_64 rng(20240501);
  std::uniform_int_distribution<int> pick_user(0, o.users - 1), pick_kind(0, 9), pick_app(1, 5), pick_channel(1, 4),
      pick_game(1, 20), pick_rounds(1, 3), pick_ts(10, 600);
  for (int i = 0; i < o.messages; ++i) {
    const uint64_t user = kFirstUser + pick_user(rng);
    const std::string id = std::to_string(user);
    const int part = static_cast<int>(user % o.partitions);
    // One second apart, day after day: a later login never carries an
    // earlier time (the handler passes such a login over).
    char time[32];
    std::snprintf(time, sizeof time, "2024-05-%02d %02d:%02d:%02d", 2 + i / 86400, i / 3600 % 24, i / 60 % 60,
                  i % 60);
    const int kind = pick_kind(rng);
    if (kind < 6) {
      const int app = pick_app(rng), channel = pick_channel(rng);
      out.Send("login", part, id,
               utils::Sprintf(R"({"userid":"%s","time":"%s","app_id":"%d","channel_id":"%d"})", id, std::string(time), app,
                              channel));
    } else if (kind < 9) {
      const int game = pick_game(rng), rounds = pick_rounds(rng), ts = pick_ts(rng);
      out.Send("enterexit", part, id,
               utils::Sprintf(R"({"userid":"%s","gameid":"%d","rounds":"%d","exittime":"%s","ts":"%d",)"
                              R"("regdate":"2020-01-01"})",
                              id, game, rounds, std::string(time), ts));
    } else {
      out.Send("promotion", part, id,
               utils::Sprintf(R"({"id":%s,"__action__":"update","@+ad":1,"share_today":0})", id));
    }
  }
  out.Flush();
}

// The group's committed messages over every topic and partition; -1 when the
// coordinator cannot tell for a moment.
int64_t Committed(const std::string& bootstrap, const std::string& group, int partitions) {
  try {
    int64_t n = 0;
    for (const auto& t : kTopics) {
      for (int64_t c : testkafka::CommittedOffsets(bootstrap, group, t, partitions)) n += std::max<int64_t>(0, c);
    }
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    const int n = std::atoi(v.c_str());
    if (k == "--batch-size") o.batch_size = n;
    else if (k == "--batch-linger-ms") o.batch_linger_ms = n;
    else if (k == "--delay") o.delay = v;
    else if (k == "--messages") o.messages = n;
    else if (k == "--seconds") o.seconds = n;
    else if (k == "--users") o.users = n;
    else if (k == "--partitions") o.partitions = n;
    else if (k == "--workers") o.workers = n;
    else if (k == "--members") o.members = n;
    else Die("unknown option " + k, 2);
  }
  if (o.messages < 1 || o.messages > 2500000) Die("--messages: 1 to 2,500,000 (one login time a second, in May)", 2);
  // The lab first, while this is the process's only thread.
  std::string why;
  std::unique_ptr<netfault::Lab> lab = netfault::Lab::Create(&why);
  if (lab == nullptr) Die("no network lab here: " + why, 2);

  testdb::ServerOptions so;
  so.bind_address = netfault::kDatabaseBind;
  so.launcher = lab->Launcher(Peer::kDatabase);
  so.server_args = {"--innodb-buffer-pool-size=256M", "--innodb-log-file-size=512M", "--innodb-io-capacity=2000",
                    "--innodb-io-capacity-max=4000", "--max-connections=500"};
  auto server = testdb::MariaDB::Start(so);
  if (!server.ok()) Die("MariaDB: " + server.status().message());
  testdb::MariaDB& db = **server;
  std::vector<std::string> setup = testschema::SchemaStatements();
  std::string apps = "INSERT INTO main.apps (app_id, channel_id, product_id, platform_id) VALUES ";
  for (int a = 1; a <= 5; ++a) {
    for (int c = 1; c <= 4; ++c) apps += utils::Sprintf("%s(%d,%d,%d,%d)", a + c > 2 ? "," : "", a, c, 100 + a, c % 2 ? 12 : 11);
  }
  setup.push_back(apps);
  for (int start = 0; start < o.users; start += 1000) {
    std::string rows = "INSERT INTO promotion.users (id, lastlogintime, lastgametime, oftengames, reg_playgame) VALUES ";
    for (int u = start; u < std::min(o.users, start + 1000); ++u) {
      rows += utils::Sprintf("%s(%d,'2024-05-01 00:00:00','2024-05-01 00:00:00','{\"1\":1}','{\"1\":1}')",
                             u > start ? "," : "", kFirstUser + u);
    }
    setup.push_back(rows);
  }
  if (auto st = db.AdminExec(setup); !st.ok()) Die("schema: " + st.message());

  account_stub::AccountStub::Options ao;
  ao.fixture = {{"apps", {{"1001", "secret"}}}, {"users", nlohmann::json::object()}};
  ao.host = netfault::kAccountAddress;
  ao.launcher = lab->Launcher(Peer::kAccount);
  auto stub = account_stub::AccountStub::Start(ao);
  if (!stub.ok()) Die("account-service stand-in: " + stub.status().message(), 2);

  testkafka::MockCluster cluster;
  for (const auto& t : kTopics) cluster.CreateTopic(t, o.partitions);
  apollo::Server apollo;
  std::string error;
  if (!apollo.Start(&error)) Die("configuration server: " + error);
  const std::string group = "bench-netfault";
  const std::string db_address = netfault::kDatabaseVdeAddress;
  std::string doc = utils::Sprintf(
      "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: %d\nworker_count: %d\nexactly_once: true\n"
      "kafka:\n  brokers: [\"%s\"]\n  groupid: %s\n  topic: [login, enterexit, promotion]\n"
      "hulvo:\n  ip: %s\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n"
      "metrics:\n  listen: \"127.0.0.1:0\"\n",
      o.members, o.workers, cluster.Bootstrap(), group, netfault::kAccountAddress, (*stub)->port());
  for (const char* key : {"db", "maindb"}) {
    doc += utils::Sprintf("%s:\n  host: %s\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                          "  charset: utf8mb4\n  max_idle: %d\n  max_conn: %d\n",
                          key, db_address, db.port(), std::string(key) == "db" ? "promotion" : "main", db.user(),
                          db.pass(), o.members * o.workers, 4 * o.members * o.workers);
    if (std::string(key) == "db" && o.batch_size > 1) {
      doc += utils::Sprintf("  batch_size: %d\n  batch_linger_ms: %d\n", o.batch_size, o.batch_linger_ms);
    }
  }
  apollo.SetContent("config.yaml", doc);

  char tmpl[] = "/tmp/pc-bench-netfault-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};
  testproc::ChildProcess service(SERVICE_PATH, {},
                                 {"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo.address(),
                                  "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1", "tesmar_tagname=yaml"},
                                 dir);
  if (!service.started()) Die("the service did not start");
  auto fail = [&](const std::string& what) {
    std::string err = service.Err();
    std::fprintf(stderr, "service output (tail):\n%s\n%s\n", service.Out().substr(0, 4000).c_str(),
                 err.substr(err.size() > 60000 ? err.size() - 60000 : 0).c_str());
    Die(what);
  };

  // A settings-only update per partition of every topic: once all are
  // committed, the service consumes (no delay yet).
  Producer producer(cluster.Bootstrap());
  for (const auto& t : kTopics) {
    for (int p = 0; p < o.partitions; ++p) {
      if (t == "promotion") {
        producer.Send(t, p, "1", R"({"id":1,"__action__":"update","share_today":0})");
      } else {
        producer.Send(t, p, "1", "{}");  // bad input: passed over, and committed
      }
    }
  }
  producer.Flush();
  const int64_t probe = producer.Sent();
  const auto join_by = Clock::now() + 120s;
  while (Committed(cluster.Bootstrap(), group, o.partitions) < probe) {
    if (!service.Running()) fail("the service ended at start");
    if (Clock::now() > join_by) fail("the service did not commit the probe in 120 s");
    std::this_thread::sleep_for(500ms);
  }

  // The service's metrics endpoint, from its line.
  int metrics_port = 0;
  for (const std::string& text : {service.Out(), service.Err()}) {
    const std::string line = "metrics: serving /metrics, /healthz and /readyz on 127.0.0.1:";
    if (size_t at = text.find(line); at != std::string::npos) metrics_port = std::atoi(text.c_str() + at + line.size());
  }
  if (metrics_port == 0) fail("no metrics line in the service's log");
  // Messages done with and applied, from the endpoint (-1: no answer).
  auto done_with = [&](std::vector<bench::Sample>* samples) -> double {
    const std::string text = bench::ScrapeMetrics("127.0.0.1", metrics_port);
    if (text.empty()) return -1;
    *samples = bench::ParseSamples(text);
    return bench::SumOf(*samples, "promotion_consumer_messages_total");
  };
  std::vector<bench::Sample> at_start;
  const double done0 = done_with(&at_start);
  if (done0 < probe) fail("the endpoint counts " + std::to_string(done0) + " messages of the probe's " +
                          std::to_string(probe));
  const double rtt_before = RoundTripMs(db, db_address, 20);
  if (std::string e = lab->SetDelay(o.delay); !e.empty()) Die("delay: " + e);
  struct HealAtEnd {
    netfault::Lab* lab;
    ~HealAtEnd() { (void)lab->SetDelay("0"); }
  } heal{lab.get()};
  std::this_thread::sleep_for(1s);
  const double rtt = RoundTripMs(db, db_address, 20);
  std::printf("bench_netfault: %d messages over %d users, %d partitions a topic; service %d x %d, exactly_once on, "
              "%s; delay %s ms each way on the database link: SELECT 1 round trip %.1f ms (%.2f ms without)\n",
              o.messages, o.users, o.partitions, o.members, o.workers,
              o.batch_size > 1 ? utils::Sprintf("batch_size %d, batch_linger_ms %d", o.batch_size, o.batch_linger_ms).c_str()
                               : "per-message path (batch_size 1)",
              o.delay.c_str(), rtt, rtt_before);
  std::fflush(stdout);

  const pid_t server_pid = ServerPid(db);
  const bench::Load load0 = bench::LoadAverage();
  const double cpu0 = ProcessCpu(service.pid()), db0 = ProcessCpu(server_pid), q0 = Questions(db);
  const auto t0 = Clock::now();
  ProduceStream(o, producer);
  const double produce_s = Seconds(Clock::now() - t0);

  // Every second: the messages the service has done with (its endpoint's
  // count: applied, skipped, failed, duplicate) and the group's committed
  // offsets. The window opens at the first sample with messages of the
  // stream done and closes at the last sample that saw more.
  Clock::time_point first_at{}, last_at{};
  double first_n = -1, last_n = -1;
  double cpu_first = 0, cpu_last = 0, db_first = 0, db_last = 0, q_first = 0, q_last = 0;
  std::vector<bench::Sample> first_samples, last_samples, samples;
  const auto until = t0 + std::chrono::seconds(o.seconds);
  double n = done0;
  int64_t committed = 0;
  for (;;) {
    std::this_thread::sleep_for(1s);
    if (!service.Running()) fail("the service ended during the stream");
    const double got = done_with(&samples);
    const auto now = Clock::now();
    if (got < 0) continue;
    n = got;
    if (first_n < 0 && n > done0) {
      first_at = now, first_n = n, cpu_first = ProcessCpu(service.pid()), db_first = ProcessCpu(server_pid);
      q_first = Questions(db);
      first_samples = samples;
    } else if (first_n >= 0 && n > last_n) {
      last_at = now, last_n = n, cpu_last = ProcessCpu(service.pid()), db_last = ProcessCpu(server_pid);
      q_last = Questions(db);
      last_samples = samples;
    }
    std::printf("  +%.0f s: %.0f of %d done with\n", Seconds(now - t0), n - done0, o.messages);
    std::fflush(stdout);
    if (n >= done0 + o.messages || now >= until) break;
  }
  committed = Committed(cluster.Bootstrap(), group, o.partitions) - probe;
  const bench::Load load1 = bench::LoadAverage();
  const int64_t hwm_kib = StatusKib(service.pid(), "VmHWM");
  service.Signal(SIGTERM);
  if (service.Wait(30s) == -1) std::fprintf(stderr, "bench_netfault: the service did not stop in 30 s\n");
  // All done by the first sample: the window runs from the stream's start.
  if (first_n >= 0 && last_n <= first_n && first_n > done0) {
    last_at = first_at, last_n = first_n, cpu_last = cpu_first, db_last = db_first, q_last = q_first;
    last_samples = first_samples;
    first_at = t0, first_n = done0, first_samples = at_start;
    cpu_first = cpu0, db_first = db0, q_first = q0;
  }
  if (first_n < 0 || last_n <= first_n) fail("too few messages done to time (" + std::to_string(n - done0) + ")");
  // With the batch path: each message's time from its arrival at its member
  // to the end of its batch, over the window (-1 without batches).
  const auto waits = bench::Buckets(last_samples, "promotion_consumer_batch_message_seconds", &first_samples);
  const double wait_p50 = bench::Quantile(waits, 0.5), wait_p99 = bench::Quantile(waits, 0.99);
  auto ms = [](double seconds) {
    if (seconds < 0) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f ms", seconds * 1e3);
    return std::string(buf);
  };
  // The messages done with by outcome, since the stream's start.
  auto outcome = [&](const char* o) {
    return bench::SumOf(last_samples, "promotion_consumer_messages_total", {{"outcome", o}}) -
           bench::SumOf(at_start, "promotion_consumer_messages_total", {{"outcome", o}});
  };
  const double applied = outcome("applied");
  std::printf("outcomes: applied %.0f, duplicate %.0f, skipped %.0f, failed %.0f\n", applied, outcome("duplicate"),
              outcome("skipped"), outcome("failed"));
  const double window = Seconds(last_at - first_at);
  const double done = static_cast<double>(last_n - first_n);
  const double rate = done / window;
  const double cpu_us = (cpu_last - cpu_first) * 1e6 / done, db_us = (db_last - db_first) * 1e6 / done;
  // Less this program's own status reads (one per sample).
  const double statements = (q_last - q_first - (window + 1)) / done;
  std::printf("events/s with %s ms each way: %.0f (%.0f messages done with over %.1f s; %.0f of %d in all, %.0f "
              "applied; %lld committed at the end; produced in %.1f s) | arrival to the end of its batch p50 %s, p99 %s | statements/msg %.2f (%.0f/s) | cpu/msg service %.0f us, server %.0f us | peak memory %.0f MiB | load %s, at the end %s\n",
              o.delay.c_str(), rate, done, window, n - done0, o.messages, applied, static_cast<long long>(committed),
              produce_s, ms(wait_p50).c_str(), ms(wait_p99).c_str(), statements, statements * rate, cpu_us,
              db_us, hwm_kib / 1024.0, load0.Text().c_str(), load1.Text().c_str());
  std::printf("summary-netfault batch_size=%d delay=%s rate=%.0f rtt_ms=%.1f done=%.0f applied=%.0f committed=%lld "
              "messages=%d window_s=%.1f arrival_p99_ms=%.0f "
              "statements=%.2f cpu_service=%.0f cpu_db=%.0f hwm_mib=%.0f load1=%.1f load5=%.1f load15=%.1f\n",
              o.batch_size, o.delay.c_str(), rate, rtt, n - done0, applied, static_cast<long long>(committed),
              o.messages, window, wait_p99 < 0 ? -1.0 : wait_p99 * 1e3, statements,
              cpu_us,
              db_us, hwm_kib / 1024.0, load1.m1, load1.m5, load1.m15);
  return 0;
}
