// End-to-end throughput of the core: a mixed stream (60% login, 30%
// enter/exit, 10% promotion over users whose rows exist) consumed from a mock
// Kafka cluster by the service's router and handlers (2 consumer-group
// members of 16 workers each), next to the same SELECT and UPDATE statements
// replayed straight against the same MariaDB by a bare Connector/C loop with
// 32 threads.
//
//   core_bench [--messages 60000] [--users 10000] [--rounds 3] [--warmup 1] [--partitions 16] [--exactly-once 1]
//              [--pool-mb N] [--redo-mb N] [--metrics 1] [--replay-gap-us N] [--server-cpus N]
//              [--workers N] [--replay-threads N] [--batch-size N [--batch-threads 8]]
//              [--service-batch N [--batch-linger-ms 5]] [--eo-pairs K]
//   --warmup N: N rounds first, run as the others and not counted (see main).
//   --workers N: workers per member (default 16; 2 members); --replay-threads N:
//   the replay's threads (default 32). Give the replay as many threads as the
//   service has workers, so that both keep as many statements in flight.
//   --metrics 1: the service side counts as with metrics.listen set (the
//   endpoint on a free port of 127.0.0.1), for the cost of the counting.
//   --server-cpus N: the server's threads on N CPUs of their own and this
//   process's on the others, so that neither side takes CPU from the other
//   (on a machine where they compete, the ratio also counts the service's
//   CPU against the server's).
//   --replay-gap-us N: the replay's threads spin N microseconds after each
//   statement, as a client that works between its statements; with
//   CORE_BENCH_TIMING, for how the server's CPU per message depends on the
//   time its threads wait for the next statement.
//   --batch-size N: no service; the rounds alternate the per-statement
//   replay with the batch replay bound, the same stream applied N messages a
//   batch by --batch-threads threads (users split over them, each user's
//   messages in order): per batch one SELECT ... WHERE id IN (...) of its
//   rows, the fold in memory (bench/core/batch_fold.h), then one pipelined
//   transaction of a multi-row INSERT ... ON DUPLICATE KEY UPDATE of the
//   rows, a multi-row INSERT of every message's record into
//   promotion.consumer_applied and COMMIT. After each batch phase the
//   table must equal, byte for byte, an in-order per-statement replay of
//   the same stream from the same rows, or the run fails. The last line is
//   "summary-batch ...".
//   --service-batch N: rounds of three phases, the service (N above 1: its
//   batch path with db.batch_size N and exactly_once on; 1: its per-message
//   path with exactly_once on, for the figures before the batch path), the
//   per-statement replay and the batch replay bound (at --batch-size, by
//   default N, or 256 with N 1); the ratios are the service's rate over each
//   replay's. The last line is "summary-path ...". --exactly-once 0 turns
//   the record off for the service.
//   --eo-pairs K: the service alone (with --service-batch N above 1, its
//   batch path), K pairs of phases with exactly_once on and off, the order
//   flipped from pair to pair, after --warmup phases that settle the table;
//   the result is the median of the pairs' on/off ratios. With --batch-size
//   N and no --service-batch: the batch replay bound instead, with and
//   without its records. The last line is "summary-eo ...".
//   CORE_BENCH_TIMING=1 core_bench ...   also times the handlers
//   CORE_BENCH_SERVICE_ONLY=1 core_bench ...   skips the replay (for a profiler)
//
// The server is sized for the run: a buffer pool that holds the whole table
// and a redo log that one phase's updates do not fill (--pool-mb and
// --redo-mb override the sizes worked out from the user and message counts);
// see bench/suite/README.md.
//
// Rounds alternate service and replay on the same server (service, replay,
// service, replay, ...), after --warmup rounds (1 by default) that run the
// same way and are not counted: on the freshly loaded table, the first phase
// grows the rows (half as much redo again) and meets a server that is still
// warming up, and the first phase is always the service's. Before each phase
// the server writes its dirty pages out, so that no phase pays for the
// previous one's writes. Each round starts a fresh consumer group on empty
// topics and waits until the group has settled (every member holds its share
// of the partitions, as the runner's rebalance lines show), then produces the
// stream, lets the service consume it and replays it. Group join and
// rebalances are therefore never in the measured window. The service's rate
// is taken from its first 2% of messages to the last; the replay's over the
// whole run.
//
// Each round prints both rates and their ratio, the CPU time per message of
// each side (the service's threads over the part of its phase after the
// stream was produced; the replay's threads over its whole phase), the
// server's CPU per message, the redo written, the load average and the CPU
// the machine's other processes used meanwhile. A second line splits each
// side's CPU by thread (told by the names the service gives its threads): the
// threads that run the statements (the service's workers, the replay's
// threads), in user and in kernel mode, then the service's loop threads and
// librdkafka's. The result is the median of the per-round ratios with their
// range, and the medians of the other figures; the last line ("summary ...")
// is for the suite.

#include <sched.h>
#include <librdkafka/rdkafka.h>
#include <mariadb/mysql.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/machine.h"
#include "batch_fold.h"
#include "app/applied.h"
#include "app/batch.h"
#include "app/game_tally.h"
#include "app/product.h"
#include "app/router.h"
#include "app/store.h"
#include "app/throughput.h"
#include "db/database.h"
#include "db/literal.h"
#include "db/sql_builder.h"
#include "kafka/consumer.h"
#include "mariadb_server.h"
#include "metrics/service.h"
#include "mock_cluster.h"
#include "utils/thread_name.h"
#include "xlog/xlog.h"

namespace {

namespace batch = bench::batch;
using Clock = std::chrono::steady_clock;

struct Options {
  int messages = 60000;
  int users = 10000;
  int rounds = 3;
  int warmup = 1;  // rounds run first and not counted
  int partitions = 16;
  int consumers = 2;
  int workers = 16;
  int replay_threads = 32;
  int batch_size = 0;     // >0: the batch replay next to the per-statement replay, no service
  int batch_threads = 8;  // the batch replay's threads
  int service_batch = 0;  // >0: the service's batch size (1: its per-message path), next to both replays
  int batch_linger_ms = 5;  // the service's wait for a fuller batch
  int eo_pairs = 0;       // >0: pairs of service phases, exactly_once on and off, no replay
  bool exactly_once_given = false;
  int pool_mb = 0;  // 0: sized from the user count
  int redo_mb = 0;  // 0: sized from the message count
  bool exactly_once = false;  // the service with the applied-message record
  bool metrics = false;       // the service with its metrics endpoint and counting
  int replay_gap_us = 0;      // the replay's spin after each statement
  int server_cpus = 0;        // >0: the server on this many CPUs of its own, this process on the others
};

// The runner's options: with --exactly-once, the pruner's commit hook.
kafka::Options g_kafka_options;

// Upper estimates for sizing the server: bytes of buffer pool per user row
// (the row with its page overhead and indexes, with room to spare) and bytes
// of redo per message of the mixed stream (the service's updates write 0.8 to
// 2 KiB, their purge included, more on many users whose rows grow; the
// replay sends the same statements).
constexpr int64_t kPoolBytesPerUser = 4096;
constexpr int64_t kRedoBytesPerMessage = 2048;

int PoolMb(const Options& o) {
  if (o.pool_mb > 0) return o.pool_mb;
  return static_cast<int>(std::max<int64_t>(256, o.users * kPoolBytesPerUser >> 20));
}

// The redo log holds twice what one phase writes (each phase starts with the
// pages written out), so that a phase never makes the server flush pages
// early to free log space.
int RedoMb(const Options& o) {
  if (o.redo_mb > 0) return o.redo_mb;
  return static_cast<int>(std::clamp<int64_t>(2 * o.messages * kRedoBytesPerMessage >> 20, 256, 4096));
}

// With CORE_BENCH_TIMING: the server's context switches and a few of its
// counters over a phase's window, to tell why its CPU per message differs
// between the phases.
const std::vector<std::string> kServerCounters = {
    "Innodb_row_lock_waits", "Innodb_row_lock_time", "Innodb_buffer_pool_write_requests", "Innodb_log_writes",
    "Threads_created", "Connections", "Handler_read_key", "Handler_update", "Innodb_rows_updated"};
struct ServerMark {
  std::pair<double, double> switches;
  std::map<std::string, double> status;
};
std::string ServerDiff(const ServerMark& a, const ServerMark& b, double messages) {
  std::string out = "server per message: switches " + std::to_string((b.switches.first - a.switches.first) / messages) +
                    " voluntary, " + std::to_string((b.switches.second - a.switches.second) / messages) + " involuntary";
  for (const auto& [k, v] : b.status) {
    auto it = a.status.find(k);
    char buf[96];
    std::snprintf(buf, sizeof buf, "; %s %.3f", k.c_str(), (v - (it == a.status.end() ? 0 : it->second)) / messages);
    out += buf;
  }
  return out;
}

// What one phase (the service's or the replay's run of one round) measured.
struct Phase {
  double rate = 0;          // messages per second
  double cpu_us = 0;        // CPU of this side per message, microseconds
  double db_cpu_us = 0;     // CPU of the server per message
  // Of cpu_us, per message: the threads that run the statements (the
  // service's workers, the replay's threads), in user and in kernel mode;
  // the service's loop threads, librdkafka's threads and the rest.
  double run_us = 0, run_user_us = 0, run_kernel_us = 0;
  double loop_us = 0, rdkafka_us = 0, rest_us = 0;
  // run_us split by the shares of the two modes in `modes` (the kernel's
  // split is tick-sampled; its shares apply to the precise total).
  void SplitRun(const bench::UserSystem& modes) {
    const double all = modes.user + modes.system;
    if (all <= 0) return;
    run_user_us = run_us * modes.user / all;
    run_kernel_us = run_us * modes.system / all;
  }
  double others_cores = 0;  // CPU used by the rest of the machine, in cores
  double redo_bytes = 0;    // redo per message, the server's purge of the phase's undo included
  double queries = 0;       // statements the server ran per message
  double checkpoint = 0;    // highest checkpoint age seen, as a share of the most the log allows
  // The service's batches: messages per batch, the 99th percentile of one
  // batch handler call's time, in ms (0 on the per-message path).
  double batch_mean = 0, batch_p99_ms = 0;
  // Per message, from its arrival at its member to the end of its batch:
  // the median and the 99th percentile, in ms.
  double arrival_p50_ms = 0, arrival_p99_ms = 0;
  bench::Load load;         // at the end of the phase
  std::string server;       // with CORE_BENCH_TIMING: the server's counters over the window
};

// CPU of this process, of its server and of the whole machine at one moment,
// to take differences over a window.
struct CpuMark {
  double process = 0, server = 0, machine = 0;
  static CpuMark Now(pid_t server_pid) {
    return {bench::ProcessCpuSeconds(), bench::OtherProcessCpuSeconds(server_pid), bench::MachineBusySeconds()};
  }
};

// The part of the machine's CPU over [a, b] that neither this process nor
// its server used, in cores.
double OthersCores(const CpuMark& a, const CpuMark& b, double seconds) {
  if (seconds <= 0) return 0;
  double others = (b.machine - a.machine) - (b.process - a.process) - (b.server - a.server);
  return std::max(0.0, others / seconds);
}

// Context switches of all of a process's threads (voluntary, involuntary).
std::pair<double, double> ProcessSwitches(pid_t pid) {
  double v = 0, nv = 0;
  for (pid_t tid : bench::ThreadIds(pid)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) v += std::atof(line.c_str() + 24);
      if (line.starts_with("nonvoluntary_ctxt_switches:")) nv += std::atof(line.c_str() + 27);
    }
  }
  return {v, nv};
}

constexpr uint64_t kFirstUser = 100000;
// The rows start on this day; round r's stream falls on day 2r+1 of May and
// its replay on day 2r+2, so every statement changes its row.
constexpr char kRowDay[] = "2024-04-30";

// Day n of the phases, counted from 2024-05-01 as day 1 (runs of many
// phases go on into June and later).
std::string DayOf(int n) {
  using namespace std::chrono;
  const year_month_day d{sys_days{year{2024} / May / 1} + days{n - 1}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "core_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const utils::Status& st, const std::string& what) {
  if (!st.ok()) Die(what + ": " + st.message());
}

std::vector<std::string> SchemaStatements() {
  std::ifstream in(std::string(PC_SOURCE_DIR) + "/deploy/schema.sql");
  if (!in) Die("cannot read deploy/schema.sql");
  std::vector<std::string> out;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.starts_with("--")) continue;
    current += line + "\n";
    if (!line.empty() && line.back() == ';') {
      current.erase(current.find_last_of(';'));
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

// One message of the stream with the statements its handler sends, as
// literal texts for the bare replay.
struct Event {
  std::string topic;
  std::string value;
  std::vector<std::string> statements;
  // The same message as the batch replay folds it: its kind, its user's
  // index, the message's fields, and a place in its topic for its record.
  enum Kind { kLogin, kGameExit, kPromotion } kind = kLogin;
  int user = 0;
  std::string time;  // a login's time, a game exit's exit time
  int app = 0, channel = 0, game = 0, rounds = 0, played = 0;
  int32_t partition = 0;
  int64_t offset = 0;
};

// A time of the day unique to message i of a stream (a fraction is added
// past a day's worth of seconds).
std::string Clock24(int i) {
  char buf[32];
  int s = i % 86400;
  if (i < 86400) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", s / 3600, s / 60 % 60, s % 60, i / 86400);
  }
  return buf;
}

std::string Literal(db::SB& sb, const db::Args& where_args) {
  auto text = sb.ToSql();
  if (!text.ok()) Die("build: " + text.status().message());
  db::Args args = sb.GetArgs();
  args.insert(args.end(), where_args.begin(), where_args.end());
  auto full = db::FullSql(*text, args);
  if (!full.ok()) Die("literal: " + full.status().message());
  return *full;
}

// main.apps' platform_id of a channel of the benchmark's apps.
std::string AppPlatform(int channel) { return channel % 2 ? "12" : "11"; }

// What the replay needs to send the statements the service sends: each
// user's game tally as the service's updates leave it (they add each game's
// rounds to the stored tally, so the text grows round by round). The rows
// start with the tally {"1":1}.
struct Tallies {
  std::vector<std::string> often;
  explicit Tallies(int users) : often(users, "{\"1\":1}") {}
};

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The stream. Every login carries a time no other message of the stream has,
// so each update changes its row and no user needs synchronisation.
//
// The statements are the ones the service's handlers send for the stream on
// rows whose last login and game fall on an earlier day (each phase runs on
// a day of its own): a user's first login of the stream also zeroes the day's
// counters and their first game exit sets the day's tallies instead of adding
// to them; the platform comes from main.apps as the service reads it; the
// game tally is the stored one with the game added, from `tallies`, which
// this call advances over the stream (nullptr: the stream's statements are
// not replayed, and the tallies are left as they are).
std::vector<Event> MakeStream(const Options& o, const std::string& day, const std::string& prefix,
                              Tallies* tallies) {
  namespace users = app::store::users;
  std::mt19937_64 rng(20240501);
  std::uniform_int_distribution<int> pick_user(0, o.users - 1);
  std::uniform_int_distribution<int> pick_kind(0, 9);
  std::uniform_int_distribution<int> pick_app(1, 5), pick_channel(1, 4), pick_game(1, 20), pick_rounds(1, 3),
      pick_ts(10, 600);
  std::vector<Event> out;
  out.reserve(o.messages);
  std::vector<bool> logged_in(o.users, false), played(o.users, false);
  // Records of each topic's partitions: a user's messages in one partition.
  std::map<std::pair<std::string, int32_t>, int64_t> offsets;
  for (int i = 0; i < o.messages; ++i) {
    const int u = pick_user(rng);
    uint64_t user = kFirstUser + u;
    std::string id = std::to_string(user);
    std::string time = day + " " + Clock24(i);
    int kind = pick_kind(rng);
    Event e;
    e.user = u;
    e.time = time;
    if (kind < 6) {
      int app = pick_app(rng), channel = pick_channel(rng);
      e.kind = Event::kLogin;
      e.app = app;
      e.channel = channel;
      e.topic = prefix + "login";
      e.value = "{\"userid\":\"" + id + "\",\"time\":\"" + time + "\",\"app_id\":\"" + std::to_string(app) +
                "\",\"channel_id\":\"" + std::to_string(channel) + "\"}";
      e.statements.push_back("SELECT lastlogintime FROM promotion.users WHERE id=" + id + " LIMIT 0,1");
      db::SBValues vals;
      vals.Add(users::kPlatform, app::PlatformCode(AppPlatform(channel)));
      vals.Add(users::kAppId, uint64_t(app));
      vals.Add(users::kChannelId, uint64_t(channel));
      vals.Add(users::kProductId, int64_t{100 + app});
      vals.Add(users::kLastLoginTime, time);
      if (!logged_in[u]) {
        logged_in[u] = true;
        vals.Add(users::kAdToday, int64_t{0});
        vals.Add(users::kShareToday, int64_t{0});
        vals.Add(users::kOnlineTimeToday, int64_t{0});
      }
      db::SB sb = db::Update();
      sb.Table(users::kTable).Value(vals).Where(users::kWhereId);
      e.statements.push_back(Literal(sb, {user}));
    } else if (kind < 9) {
      int game = pick_game(rng), rounds = pick_rounds(rng), ts = pick_ts(rng);
      e.kind = Event::kGameExit;
      e.game = game;
      e.rounds = rounds;
      e.played = ts;
      e.topic = prefix + "enterexit";
      e.value = "{\"userid\":\"" + id + "\",\"gameid\":\"" + std::to_string(game) + "\",\"rounds\":\"" +
                std::to_string(rounds) + "\",\"exittime\":\"" + time + "\",\"ts\":\"" + std::to_string(ts) +
                "\",\"regdate\":\"2020-01-01\"}";
      e.statements.push_back(std::string("SELECT ") + users::kGameReadColumns +
                             " FROM promotion.users WHERE id=" + id + " LIMIT 0,1");
      db::SBValues vals;
      vals.Add(users::kLastGameTime, time);
      vals.Add(users::kRounds, db::IncVal{rounds, ""});
      vals.Add(users::kOnlineTime, db::IncVal{ts, ""});
      if (tallies != nullptr) {
        std::string& often = tallies->often[u];
        often = app::processPlayGames(often, game, rounds);
        vals.Add(users::kOftenGames, often);
      } else {
        vals.Add(users::kOftenGames, app::seedPlayGames(game, rounds));
      }
      if (played[u]) {
        vals.Add(users::kRoundsToday, db::IncVal{rounds, ""});
        vals.Add(users::kOnlineTimeToday, db::IncVal{ts, ""});
      } else {
        played[u] = true;
        vals.Add(users::kRoundsToday, int64_t{rounds});
        vals.Add(users::kOnlineTimeToday, int64_t{ts});
      }
      db::SB sb = db::Update();
      sb.Table(users::kTable).Value(vals).Where(users::kWhereId);
      e.statements.push_back(Literal(sb, {user}));
    } else {
      e.kind = Event::kPromotion;
      e.topic = prefix + "promotion";
      e.value = "{\"id\":" + id + ",\"__action__\":\"update\",\"@+ad\":1,\"share_today\":0}";
      db::SBValues vals;
      vals.Add("ad", db::IncVal{1, "ad"});
      vals.Add("share_today", 0.0);
      db::SB sb = db::Update();
      sb.Table(users::kTable).Value(vals).Where(users::kWhereId);
      e.statements.push_back(Literal(sb, {user}));
    }
    e.partition = static_cast<int32_t>(u % o.partitions);
    e.offset = offsets[{e.topic, e.partition}]++;
    out.push_back(std::move(e));
  }
  return out;
}

void Produce(const std::string& bootstrap, const std::vector<Event>& stream) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "20", err, sizeof err);
  rd_kafka_conf_set(conf, "queue.buffering.max.messages", "1000000", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) Die(std::string("producer: ") + err);
  for (const Event& e : stream) {
    // Keyed by user id, as operators are told to key these topics.
    std::string key = e.value.substr(0, 24);
    rd_kafka_resp_err_t r;
    while ((r = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(e.topic.c_str()),
                                  RD_KAFKA_V_VALUE(const_cast<char*>(e.value.data()), e.value.size()),
                                  RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                                  RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END)) ==
           RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk, 10);
    }
    if (r != RD_KAFKA_RESP_ERR_NO_ERROR) Die(std::string("produce: ") + rd_kafka_err2str(r));
  }
  if (rd_kafka_flush(rk, 60000) != RD_KAFKA_RESP_ERR_NO_ERROR) Die("flush timed out");
  rd_kafka_destroy(rk);
}

// Partitions held after the last map of a rebalance line:
// "&{rebalance OK map[...] map[...] map[t:[0 1] u:[2]]}" holds 3.
int HeldPartitions(const std::string& line) {
  size_t at = line.rfind("map[");
  if (at == std::string::npos) return 0;
  int n = 0, depth = 0;
  bool in_number = false;
  for (size_t i = at + 4; i < line.size(); ++i) {
    char c = line[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth == 0) break;
      --depth;
    }
    bool digit = depth == 1 && c >= '0' && c <= '9';
    if (digit && !in_number) ++n;
    in_number = digit;
  }
  return n;
}

// Whether the group has settled: after the last "rebalance start" line (a
// member giving its partitions up), one "rebalance OK" line per member, each
// with partitions, that together hold them all.
bool Settled(const testkafka::StdoutCapture& log, int members, int partitions) {
  std::vector<std::string> lines = log.Lines("kafka consumer rebalance: &{rebalance ");
  int oks = 0, held = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("&{rebalance OK ") == std::string::npos) break;
    int n = HeldPartitions(*it);
    if (n == 0) return false;
    ++oks;
    held += n;
  }
  return oks == members && held == partitions;
}

// The server as its administrator, over its socket, for its status.
class Admin {
 public:
  explicit Admin(const testdb::MariaDB& srv) {
    c_ = mysql_init(nullptr);
    if (!mysql_real_connect(c_, nullptr, "root", "", nullptr, 0, srv.socket().c_str(), 0)) {
      Die(std::string("admin connect: ") + mysql_error(c_));
    }
  }
  ~Admin() { mysql_close(c_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  void Exec(const std::string& sql) {
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(c_));
    if (MYSQL_RES* r = mysql_store_result(c_)) mysql_free_result(r);
  }
  // The last column of the first row (a status line's value, a one-column
  // SELECT's value), "" when there is none.
  std::string Value(const std::string& sql) {
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(c_));
    std::string v;
    if (MYSQL_RES* r = mysql_store_result(c_)) {
      MYSQL_ROW row = mysql_fetch_row(r);
      unsigned cols = mysql_num_fields(r);
      if (row != nullptr && row[cols - 1] != nullptr) v = row[cols - 1];
      mysql_free_result(r);
    }
    return v;
  }
  double Status(const std::string& name) {
    return std::atof(Value("SHOW GLOBAL STATUS LIKE '" + name + "'").c_str());
  }
  // Every row of a SELECT as its fields' bytes, each field ended by 0x1f and
  // a null written as 0x1e alone; `names` gets the column names.
  std::vector<std::string> Rows(const std::string& sql, std::vector<std::string>* names) {
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(c_));
    std::vector<std::string> out;
    MYSQL_RES* r = mysql_store_result(c_);
    if (r == nullptr) Die(sql + ": no result: " + mysql_error(c_));
    const unsigned cols = mysql_num_fields(r);
    names->clear();
    MYSQL_FIELD* fields = mysql_fetch_fields(r);
    for (unsigned i = 0; i < cols; ++i) names->emplace_back(fields[i].name);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      const unsigned long* len = mysql_fetch_lengths(r);
      std::string line;
      for (unsigned i = 0; i < cols; ++i) {
        if (row[i] == nullptr) {
          line += '\x1e';
        } else {
          line.append(row[i], len[i]);
        }
        line += '\x1f';
      }
      out.push_back(std::move(line));
    }
    mysql_free_result(r);
    return out;
  }
  // The status lines named in `names`, by name.
  std::map<std::string, double> Statuses(const std::vector<std::string>& names) {
    std::string sql = "SHOW GLOBAL STATUS WHERE Variable_name IN (";
    for (size_t i = 0; i < names.size(); ++i) sql += (i ? ",'" : "'") + names[i] + "'";
    sql += ")";
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(c_));
    std::map<std::string, double> out;
    if (MYSQL_RES* r = mysql_store_result(c_)) {
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        if (row[0] != nullptr && row[1] != nullptr) out[row[0]] = std::atof(row[1]);
      }
      mysql_free_result(r);
    }
    return out;
  }

  // Writes the dirty pages out and lets purge catch up, so that the next
  // phase starts on a quiet server; gives up after a minute. Returns the
  // seconds it took.
  double Quiesce() {
    auto start = Clock::now();
    Exec("SET GLOBAL innodb_max_dirty_pages_pct = 0");
    while (Clock::now() - start < std::chrono::seconds(60)) {
      if (Status("Innodb_buffer_pool_pages_dirty") < 16 && Status("Innodb_history_list_length") < 1000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Exec("SET GLOBAL innodb_max_dirty_pages_pct = 90");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  MYSQL* c_ = nullptr;
};

// Samples the server's checkpoint age (redo written since the oldest page
// not yet on disk) ten times a second on a connection of its own, and keeps
// the highest as a share of the most the server lets it reach before it has
// to flush pages to free log space: near 1, the redo log was too small for
// the phase.
class CheckpointWatch {
 public:
  explicit CheckpointWatch(const testdb::MariaDB& srv) : admin_(srv) {
    max_age_ = admin_.Status("Innodb_checkpoint_max_age");
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stop_) {
        lock.unlock();
        double age = admin_.Status("Innodb_checkpoint_age");
        lock.lock();
        ++queries_;
        if (max_age_ > 0) peak_ = std::max(peak_, age / max_age_);
        cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
      }
    });
  }
  ~CheckpointWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CheckpointWatch(const CheckpointWatch&) = delete;
  CheckpointWatch& operator=(const CheckpointWatch&) = delete;

  double Peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }
  // Statements this watch sent so far.
  int64_t Queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

 private:
  Admin admin_;
  double max_age_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  double peak_ = 0;
  int64_t queries_ = 0;
  std::thread thread_;
};

// Durations counted in buckets 5 % apart, from 1 us to about 10 minutes,
// from many threads at once; quantiles to within those 5 %.
class Durations {
 public:
  void Add(std::chrono::nanoseconds d) {
    const double us = std::max(1.0, d.count() / 1e3);
    const int b = std::min(kBuckets - 1, static_cast<int>(std::log(us) / std::log(kStep)));
    counts_[b].fetch_add(1, std::memory_order_relaxed);
  }
  void Clear() {
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
  }
  int64_t Count() const {
    int64_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
  }
  // The q-quantile in milliseconds (the upper end of its bucket); 0 when
  // nothing was counted.
  double QuantileMs(double q) const {
    const int64_t n = Count();
    if (n == 0) return 0;
    const int64_t want = static_cast<int64_t>(std::ceil(q * static_cast<double>(n)));
    int64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += counts_[b].load(std::memory_order_relaxed);
      if (seen >= want) return std::pow(kStep, b + 1) / 1e3;
    }
    return std::pow(kStep, kBuckets) / 1e3;
  }

 private:
  static constexpr double kStep = 1.05;
  static constexpr int kBuckets = 420;
  std::array<std::atomic<int64_t>, kBuckets> counts_{};
};

// The service's batches (with --service-batch above 1), as the bench sees
// them around the batch handler: how many, of how many messages, how long
// each call took.
struct BatchTimes {
  std::atomic<int64_t> batches{0}, messages{0};
  Durations call;
  // As the runner tells its observer: per finished message, the time from
  // its arrival at its member (the loop thread taking it) to the end of its
  // batch.
  Durations since_arrival;
  void Clear() {
    batches = 0;
    messages = 0;
    call.Clear();
    since_arrival.Clear();
  }
};
BatchTimes g_batches;

// The runner's observer with the batch path: counts each finished
// message's time since its arrival into g_batches, and passes everything
// on to the service's own observer when there is one (--metrics 1).
class BatchObserver : public kafka::Observer {
 public:
  explicit BatchObserver(std::shared_ptr<kafka::Observer> inner) : inner_(std::move(inner)) {}
  kafka::TopicMeter* Topic(std::string_view topic) override {
    return inner_ ? inner_->Topic(topic) : &quiet_meter_;
  }
  std::shared_ptr<kafka::MemberObserver> NewMember() override {
    return inner_ ? inner_->NewMember() : std::make_shared<QuietMember>();
  }
  std::chrono::milliseconds StatisticsInterval() const override {
    return inner_ ? inner_->StatisticsInterval() : std::chrono::milliseconds(0);
  }
  std::shared_ptr<kafka::DeadLetterMeter> NewDeadLetter(std::string_view topic) override {
    return inner_ ? inner_->NewDeadLetter(topic) : nullptr;
  }
  void Batch(size_t messages, std::chrono::nanoseconds took) override {
    if (inner_) inner_->Batch(messages, took);
  }
  void BatchFinished(std::span<const std::chrono::nanoseconds> since_arrival) override {
    for (auto d : since_arrival) g_batches.since_arrival.Add(d);
    if (inner_) inner_->BatchFinished(since_arrival);
  }

 private:
  struct QuietMeter : kafka::TopicMeter {
    void Done(kafka::Outcome, std::chrono::nanoseconds) override {}
    void Retried(utils::Code, std::chrono::nanoseconds) override {}
    void PassedOver() override {}
  };
  struct QuietMember : kafka::MemberObserver {
    void Started() override {}
    void Polled() override {}
    void Assigned(const kafka::PartitionsByTopic&) override {}
    void GaveUp(const kafka::PartitionsByTopic&) override {}
    void Committed(const std::string&, int32_t, int64_t) override {}
    void Statistics(std::string_view) override {}
    void Stopped() override {}
  };
  std::shared_ptr<kafka::Observer> inner_;
  QuietMeter quiet_meter_;
};

// The runner's options for a service phase: with --service-batch above 1,
// the batch path over the router's topics (each call timed into g_batches).
kafka::Options ServiceOptions(const Options& o, const app::Router& router, const std::string& prefix) {
  kafka::Options out = g_kafka_options;
  if (o.service_batch <= 1) return out;
  out.batch_size = o.service_batch;
  out.batch_linger = std::chrono::milliseconds(o.batch_linger_ms);
  out.observer = std::make_shared<BatchObserver>(g_kafka_options.observer);
  kafka::BatchHandler inner = app::batch::MakeHandler(router, prefix, app::ServiceRoutes());
  out.batch_handler = [inner](std::span<kafka::BatchEntry> entries) {
    const auto a = Clock::now();
    inner(entries);
    g_batches.call.Add(Clock::now() - a);
    g_batches.batches.fetch_add(1, std::memory_order_relaxed);
    g_batches.messages.fetch_add(static_cast<int64_t>(entries.size()), std::memory_order_relaxed);
  };
  return out;
}

// Messages per second through the service: the router over the four
// handlers, fed by the consumer-group runner. The stream is produced once the
// group has settled.
Phase RunService(const Options& o, const std::string& bootstrap, const std::string& prefix,
                 const std::vector<Event>& stream, pid_t server_pid, Admin& admin) {
  kafka::Config config;
  config.Brokers = {bootstrap};
  config.GroupID = "core-bench-" + prefix;
  config.Topic = {prefix + "login", prefix + "enterexit", prefix + "promotion"};
  app::Router router(prefix, app::ServiceRoutes());

  const int64_t base = app::counter.Get();
  g_batches.Clear();
  const int64_t total = o.messages;
  const int64_t warm = std::max<int64_t>(1, total / 50);
  auto ctx = kafka::NewContext();
  // CORE_BENCH_TIMING=1: also time the handlers (how many run at once, how
  // long one takes, how long a worker waits for its next message).
  static const bool timing = std::getenv("CORE_BENCH_TIMING") != nullptr;
  static std::atomic<int64_t> busy_ns{0};
  busy_ns = 0;
  kafka::ConsumerHandler inner = router.AsHandler();
  static std::atomic<int64_t> gap_ns{0}, gaps{0};
  gap_ns = 0;
  gaps = 0;
  kafka::ConsumerHandler timed = [inner](const kafka::Message& m) {
    thread_local Clock::time_point last{};
    auto a = Clock::now();
    if (last != Clock::time_point{} && a - last < std::chrono::seconds(1)) {
      gap_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(a - last).count();
      ++gaps;
    }
    kafka::HandlerResult r = inner(m);
    last = Clock::now();
    busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(last - a).count();
    return r;
  };
  // The service's threads are those that appear from here on and are still
  // there once the stream is produced (the producer's own have gone by then).
  const std::set<pid_t> before = bench::ThreadIds();
  const double queries0 = admin.Status("Questions");
  {
    // The runner's log goes to standard output; read it back until the group
    // has settled, then hand it on.
    testkafka::StdoutCapture log;
    Check(kafka::RunMultiConsumer(ctx, config, timing ? timed : router.AsHandler(), o.consumers, o.workers,
                                  ServiceOptions(o, router, prefix)),
          "consumers");
    auto settle_start = Clock::now();
    if (!testkafka::Eventually([&] { return Settled(log, o.consumers, 3 * o.partitions); },
                               std::chrono::seconds(120))) {
      Die("the consumer group did not settle");
    }
    // No rebalance right behind the settled one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!Settled(log, o.consumers, 3 * o.partitions)) Die("the consumer group rebalanced again");
    if (timing) {
      std::printf("  group settled after %.1f s\n", std::chrono::duration<double>(Clock::now() - settle_start).count());
    }
  }
  const auto produce_start = Clock::now();
  Produce(bootstrap, stream);
  const auto produced = Clock::now();
  const double produce_s = std::chrono::duration<double>(produced - produce_start).count();
  // The CPU window: from the end of producing to the last message.
  std::set<pid_t> service_tids;
  for (pid_t t : bench::ThreadIds()) {
    if (!before.contains(t)) service_tids.insert(t);
  }
  // The same threads by what they do, told by the names the service and
  // librdkafka give them.
  std::set<pid_t> workers, loops, rdkafka, rest;
  for (pid_t t : service_tids) {
    const std::string name = bench::TaskName(t);
    (name == "kafka-worker" ? workers : name == "kafka-loop" ? loops : name.starts_with("rdk:") ? rdkafka : rest)
        .insert(t);
  }
  if (workers.empty() || loops.empty()) Die("no thread of the service is named kafka-worker or kafka-loop");
  const int64_t cpu_from = app::counter.Get() - base;
  const double service_cpu0 = bench::TasksCpuSeconds(service_tids);
  const double workers0 = bench::TasksCpuSeconds(workers), loops0 = bench::TasksCpuSeconds(loops),
               rdkafka0 = bench::TasksCpuSeconds(rdkafka), rest0 = bench::TasksCpuSeconds(rest);
  const bench::UserSystem modes0 = bench::TasksUserSystem(workers);
  ServerMark server0;
  if (timing) server0 = {ProcessSwitches(server_pid), admin.Statuses(kServerCounters)};
  const CpuMark mark0 = CpuMark::Now(server_pid);

  Clock::time_point t0{}, t1{}, t90{};
  int64_t c0 = 0;
  int64_t busy0 = 0;
  int64_t last_n = -1;
  auto last_progress = Clock::now();
  for (;;) {
    int64_t n = app::counter.Get() - base;
    auto now = Clock::now();
    if (n != last_n) {
      last_n = n;
      last_progress = now;
    }
    if (t0 == Clock::time_point{} && n >= warm) {
      t0 = now;
      c0 = n;
      busy0 = busy_ns.load();
    }
    if (t90 == Clock::time_point{} && n >= total * 9 / 10) t90 = now;
    if (n >= total) {
      t1 = now;
      break;
    }
    if (now - last_progress > std::chrono::seconds(60)) {
      Die("the service stopped committing messages (" + std::to_string(n) + " of " + std::to_string(total) + ")");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double service_cpu1 = bench::TasksCpuSeconds(service_tids);
  const double workers1 = bench::TasksCpuSeconds(workers), loops1 = bench::TasksCpuSeconds(loops),
               rdkafka1 = bench::TasksCpuSeconds(rdkafka), rest1 = bench::TasksCpuSeconds(rest);
  const bench::UserSystem modes1 = bench::TasksUserSystem(workers);
  const CpuMark mark1 = CpuMark::Now(server_pid);
  Phase out;
  if (timing) {
    out.server = ServerDiff(server0, {ProcessSwitches(server_pid), admin.Statuses(kServerCounters)},
                            static_cast<double>(total - cpu_from));
  }
  const int64_t cpu_messages = total - cpu_from;
  // Too few messages left after producing say nothing about the CPU.
  if (cpu_messages >= total / 4) {
    const double per = 1e6 / static_cast<double>(cpu_messages);
    out.cpu_us = (service_cpu1 - service_cpu0) * per;
    out.run_us = (workers1 - workers0) * per;
    out.loop_us = (loops1 - loops0) * per;
    out.rdkafka_us = (rdkafka1 - rdkafka0) * per;
    out.rest_us = (rest1 - rest0) * per;
    out.SplitRun({modes1.user - modes0.user, modes1.system - modes0.system});
    out.db_cpu_us = (mark1.server - mark0.server) * 1e6 / static_cast<double>(cpu_messages);
    out.others_cores = OthersCores(mark0, mark1, std::chrono::duration<double>(t1 - produced).count());
  }
  if (timing) {
    double wall = std::chrono::duration<double>(t1 - t0).count();
    double busy = (busy_ns.load() - busy0) / 1e9;
    std::printf("  handlers in flight on average %.1f; %.0f us per message in the handler; %.0f us between two\n",
                busy / wall, busy * 1e6 / (total - c0), gap_ns.load() / 1e3 / std::max<int64_t>(1, gaps.load()));
    std::printf("  produced in %.2f s; the last 10%% of the messages took %.0f%% of the measured time\n", produce_s,
                100 * std::chrono::duration<double>(t1 - t90).count() / wall);
  }
  ctx->Cancel();
  ctx->WaitTasks(std::chrono::seconds(30));
  out.rate = (total - c0) / std::chrono::duration<double>(t1 - t0).count();
  // The status query of this program's own that reads the count is in it.
  out.queries = (admin.Status("Questions") - queries0 - 1) / static_cast<double>(total);
  if (g_batches.batches.load() > 0) {
    out.batch_mean = static_cast<double>(g_batches.messages.load()) / static_cast<double>(g_batches.batches.load());
    out.batch_p99_ms = g_batches.call.QuantileMs(0.99);
    out.arrival_p50_ms = g_batches.since_arrival.QuantileMs(0.5);
    out.arrival_p99_ms = g_batches.since_arrival.QuantileMs(0.99);
  }
  out.load = bench::LoadAverage();
  return out;
}

// The service's CPU per message by thread, for a round's lines.
std::string ThreadsLine(const Phase& s) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "cpu/msg by thread: service's workers %.0f us (user %.0f, kernel %.0f), loop %.0f us, librdkafka "
                "%.0f us, others %.0f us",
                s.run_us, s.run_user_us, s.run_kernel_us, s.loop_us, s.rdkafka_us, s.rest_us);
  return buf;
}

// Writes each user's tally of `tallies` into their row.
void SetTallies(Admin& admin, const Tallies& tallies) {
  for (size_t start = 0; start < tallies.often.size(); start += 1000) {
    std::string sql = "INSERT INTO promotion.users (id, oftengames) VALUES ";
    for (size_t u = start; u < std::min(tallies.often.size(), start + 1000); ++u) {
      sql += "(" + std::to_string(kFirstUser + u) + ",'" + tallies.often[u] + "'),";
    }
    sql.back() = ' ';
    admin.Exec(sql + "ON DUPLICATE KEY UPDATE oftengames = VALUES(oftengames)");
  }
}

MYSQL* Connect(const testdb::MariaDB& srv) {
  MYSQL* c = mysql_init(nullptr);
  if (!mysql_real_connect(c, srv.host().c_str(), srv.user().c_str(), srv.pass().c_str(), nullptr, srv.port(),
                          nullptr, 0)) {
    Die(std::string("connect: ") + mysql_error(c));
  }
  mysql_set_character_set(c, "utf8mb4");
  return c;
}

// Messages per second of the bare loop: the same statements, one connection
// per thread, nothing else.
Phase RunReplay(const Options& o, const testdb::MariaDB& srv, const std::vector<Event>& stream, pid_t server_pid,
                Admin& admin) {
  std::vector<MYSQL*> conns;
  for (int t = 0; t < o.replay_threads; ++t) conns.push_back(Connect(srv));
  std::atomic<size_t> next{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long> errors{0};
  std::vector<double> cpu(o.replay_threads, 0.0);
  std::vector<bench::UserSystem> modes(o.replay_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.replay_threads; ++t) {
    threads.emplace_back([&, t] {
      // Named so that a profile tells them from the service's threads.
      utils::NameThisThread("replay");
      MYSQL* c = conns[t];
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const double cpu0 = bench::ThreadCpuSeconds();
      const bench::UserSystem modes0 = bench::ThreadUserSystem();
      for (size_t i = next++; i < stream.size(); i = next++) {
        for (const std::string& sql : stream[i].statements) {
          if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
            ++errors;
            continue;
          }
          if (MYSQL_RES* res = mysql_store_result(c)) mysql_free_result(res);
          if (o.replay_gap_us > 0) {
            const auto until = Clock::now() + std::chrono::microseconds(o.replay_gap_us);
            while (Clock::now() < until) {
            }
          }
        }
      }
      cpu[t] = bench::ThreadCpuSeconds() - cpu0;
      const bench::UserSystem modes1 = bench::ThreadUserSystem();
      modes[t] = {modes1.user - modes0.user, modes1.system - modes0.system};
    });
  }
  while (ready.load() < o.replay_threads) std::this_thread::yield();
  const double queries0 = admin.Status("Questions");
  static const bool timing = std::getenv("CORE_BENCH_TIMING") != nullptr;
  ServerMark server0;
  if (timing) server0 = {ProcessSwitches(server_pid), admin.Statuses(kServerCounters)};
  const CpuMark mark0 = CpuMark::Now(server_pid);
  auto t0 = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  auto t1 = Clock::now();
  const CpuMark mark1 = CpuMark::Now(server_pid);
  std::string server_diag;
  if (timing) {
    server_diag = ServerDiff(server0, {ProcessSwitches(server_pid), admin.Statuses(kServerCounters)},
                             static_cast<double>(stream.size()));
  }
  for (MYSQL* c : conns) mysql_close(c);
  if (errors.load() > 0) Die(std::to_string(errors.load()) + " replayed statements failed");
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double n = static_cast<double>(stream.size());
  Phase out;
  out.rate = n / seconds;
  double cpu_all = 0;
  bench::UserSystem modes_all;
  for (int t = 0; t < o.replay_threads; ++t) {
    cpu_all += cpu[t];
    modes_all.user += modes[t].user;
    modes_all.system += modes[t].system;
  }
  out.cpu_us = cpu_all * 1e6 / n;
  out.run_us = out.cpu_us;
  out.SplitRun(modes_all);
  out.db_cpu_us = (mark1.server - mark0.server) * 1e6 / n;
  out.others_cores = OthersCores(mark0, mark1, seconds);
  out.queries = (admin.Status("Questions") - queries0 - 1) / n;
  out.load = bench::LoadAverage();
  out.server = server_diag;
  return out;
}

std::string Range(const bench::Spread& s, const char* fmt);

// Each user's events in stream order on thread user % threads: the indices
// into `stream` of each thread's share.
std::vector<std::vector<size_t>> SharesByUser(const std::vector<Event>& stream, int threads) {
  std::vector<std::vector<size_t>> out(threads);
  for (size_t i = 0; i < stream.size(); ++i) out[stream[i].user % threads].push_back(i);
  return out;
}

// The per-statement replay with each user's statements in stream order (user
// u on thread u % 32), on `table` instead of promotion.users: the rows the
// batch replay is checked against. Not timed.
void RunOrderedReplay(const testdb::MariaDB& srv, const std::vector<Event>& stream, const std::string& table) {
  constexpr int kThreads = 32;
  const std::vector<std::vector<size_t>> shares = SharesByUser(stream, kThreads);
  std::mutex mu;
  std::string failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      MYSQL* c = Connect(srv);
      const std::string users = std::string(app::store::users::kTable) + " ";
      for (size_t i : shares[t]) {
        for (std::string sql : stream[i].statements) {
          const size_t at = sql.find(users);
          if (at == std::string::npos) {
            std::lock_guard<std::mutex> lock(mu);
            failure = "no " + users + "in " + sql;
            mysql_close(c);
            return;
          }
          sql.replace(at, users.size() - 1, table);
          if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
            std::lock_guard<std::mutex> lock(mu);
            failure = sql + ": " + mysql_error(c);
            mysql_close(c);
            return;
          }
          if (MYSQL_RES* res = mysql_store_result(c)) mysql_free_result(res);
        }
      }
      mysql_close(c);
    });
  }
  for (auto& th : threads) th.join();
  if (!failure.empty()) Die("in-order replay: " + failure);
}

// Messages per second of the batch replay: the same stream, its users split
// over --batch-threads threads (user u on thread u % threads, each user's
// messages in stream order), each thread taking its messages --batch-size at
// a time. Per batch, on the thread's one connection with autocommit off: one
// SELECT of the batch's rows, the messages folded onto them in memory, then
// one multi-row INSERT ... ON DUPLICATE KEY UPDATE of the rows, one
// multi-row INSERT of every message's record into promotion.consumer_applied
// and COMMIT, the three sent before any answer is read.
// with_records false: the same without the records' INSERT (for what
// the records cost).
Phase RunBatchReplay(const Options& o, const testdb::MariaDB& srv, const std::vector<Event>& stream, pid_t server_pid,
                     Admin& admin, bool with_records = true) {
  const int nthreads = o.batch_threads;
  const std::vector<std::vector<size_t>> shares = SharesByUser(stream, nthreads);
  // What main.apps gives each login's pair, as the product cache holds it.
  std::vector<int64_t> platform_of_channel(8, 0);
  for (int ch = 0; ch < 8; ++ch) platform_of_channel[ch] = app::PlatformCode(AppPlatform(ch));
  std::vector<MYSQL*> conns;
  for (int t = 0; t < nthreads; ++t) {
    conns.push_back(Connect(srv));
    if (mysql_autocommit(conns.back(), 0) != 0) Die(std::string("autocommit off: ") + mysql_error(conns.back()));
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::string failure;
  std::vector<double> cpu(nthreads, 0.0);
  std::vector<bench::UserSystem> modes(nthreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) {
    threads.emplace_back([&, t] {
      utils::NameThisThread("batch-replay");
      MYSQL* c = conns[t];
      const std::vector<size_t>& mine = shares[t];
      auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) failure = what;
      };
      std::vector<uint64_t> ids;
      std::vector<batch::Row> rows;
      std::vector<bool> found;
      std::vector<int> slot_of;  // by user index within the batch: the row's slot, -1 when none
      std::vector<int> users_seen;
      std::vector<batch::Record> records;
      std::vector<const batch::Row*> changed;
      std::vector<std::optional<std::string_view>> fields(batch::kColumnCount);
      slot_of.assign(o.users, -1);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const double cpu0 = bench::ThreadCpuSeconds();
      const bench::UserSystem modes0 = bench::ThreadUserSystem();
      for (size_t from = 0; from < mine.size(); from += o.batch_size) {
        const size_t to = std::min(mine.size(), from + o.batch_size);
        ids.clear();
        records.clear();
        users_seen.clear();
        for (size_t k = from; k < to; ++k) {
          const Event& e = stream[mine[k]];
          if (slot_of[e.user] < 0) {
            slot_of[e.user] = static_cast<int>(ids.size());
            ids.push_back(kFirstUser + e.user);
            users_seen.push_back(e.user);
          }
          records.push_back({e.topic, e.partition, e.offset});
        }
        rows.assign(ids.size(), batch::Row{});
        found.assign(ids.size(), false);
        const std::string select = batch::SelectSql(ids);
        if (mysql_real_query(c, select.data(), select.size()) != 0) return fail(select + ": " + mysql_error(c));
        MYSQL_RES* res = mysql_store_result(c);
        if (res == nullptr) return fail(select + ": no result: " + mysql_error(c));
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          const unsigned long* len = mysql_fetch_lengths(res);
          for (int i = 0; i < batch::kColumnCount; ++i) {
            fields[i] = row[i] == nullptr ? std::nullopt : std::optional<std::string_view>({row[i], len[i]});
          }
          batch::Row r;
          if (!batch::ParseRow(fields, &r) || r.id < kFirstUser || r.id - kFirstUser >= uint64_t(o.users) ||
              slot_of[r.id - kFirstUser] < 0) {
            mysql_free_result(res);
            return fail("a row of the batch's SELECT does not parse or was not asked for");
          }
          const int at = slot_of[r.id - kFirstUser];
          rows[at] = std::move(r);
          found[at] = true;
        }
        mysql_free_result(res);
        for (size_t i = 0; i < ids.size(); ++i) {
          if (!found[i]) return fail("user " + std::to_string(ids[i]) + " has no row");
        }
        for (size_t k = from; k < to; ++k) {
          const Event& e = stream[mine[k]];
          batch::Row& r = rows[slot_of[e.user]];
          switch (e.kind) {
            case Event::kLogin:
              batch::Apply(r, batch::Login{e.time, uint64_t(e.app), uint64_t(e.channel), int64_t{100 + e.app},
                                           platform_of_channel[e.channel]});
              break;
            case Event::kGameExit:
              batch::Apply(r, batch::GameExit{e.time, e.game, e.rounds, e.played});
              break;
            case Event::kPromotion:
              batch::Apply(r, batch::Promotion{1, 0});
              break;
          }
        }
        for (int u : users_seen) slot_of[u] = -1;
        changed.clear();
        for (const batch::Row& r : rows) changed.push_back(&r);
        std::vector<std::string> texts = {batch::UpsertSql(changed), batch::AppliedSql(records), "COMMIT"};
        if (!with_records) texts.erase(texts.begin() + 1);
        for (const std::string& sql : texts) {
          if (mysql_send_query(c, sql.data(), sql.size()) != 0) return fail(std::string("send: ") + mysql_error(c));
        }
        for (const std::string& sql : texts) {
          if (mysql_read_query_result(c) != 0) return fail(sql.substr(0, 200) + "...: " + mysql_error(c));
        }
      }
      cpu[t] = bench::ThreadCpuSeconds() - cpu0;
      const bench::UserSystem modes1 = bench::ThreadUserSystem();
      modes[t] = {modes1.user - modes0.user, modes1.system - modes0.system};
    });
  }
  while (ready.load() < nthreads) std::this_thread::yield();
  const double queries0 = admin.Status("Questions");
  const CpuMark mark0 = CpuMark::Now(server_pid);
  auto t0 = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  auto t1 = Clock::now();
  const CpuMark mark1 = CpuMark::Now(server_pid);
  for (MYSQL* c : conns) mysql_close(c);
  if (!failure.empty()) Die("batch replay: " + failure);
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double n = static_cast<double>(stream.size());
  Phase out;
  out.rate = n / seconds;
  double cpu_all = 0;
  bench::UserSystem modes_all;
  for (int t = 0; t < nthreads; ++t) {
    cpu_all += cpu[t];
    modes_all.user += modes[t].user;
    modes_all.system += modes[t].system;
  }
  out.cpu_us = cpu_all * 1e6 / n;
  out.run_us = out.cpu_us;
  out.SplitRun(modes_all);
  out.db_cpu_us = (mark1.server - mark0.server) * 1e6 / n;
  out.others_cores = OthersCores(mark0, mark1, seconds);
  out.queries = (admin.Status("Questions") - queries0 - 1) / n;
  out.load = bench::LoadAverage();
  return out;
}

// Dies, naming the first difference, unless `got` (the batch replay's rows)
// equals `want` (the in-order replay's) byte for byte.
void CheckRows(const std::vector<std::string>& got, const std::vector<std::string>& want,
               const std::vector<std::string>& names, int round) {
  if (got.size() != want.size()) {
    Die("round " + std::to_string(round) + ": the batch replay left " + std::to_string(got.size()) +
        " rows, the in-order replay " + std::to_string(want.size()));
  }
  size_t differ = 0, first = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      if (differ++ == 0) first = i;
    }
  }
  if (differ == 0) return;
  auto split = [](const std::string& line) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t end; (end = line.find('\x1f', at)) != std::string::npos; at = end + 1) f.push_back(line.substr(at, end - at));
    return f;
  };
  const std::vector<std::string> g = split(got[first]), w = split(want[first]);
  std::string detail;
  for (size_t c = 0; c < names.size() && c < g.size() && c < w.size(); ++c) {
    if (g[c] != w[c]) detail += "; " + names[c] + ": batch '" + g[c] + "', in order '" + w[c] + "'";
  }
  Die("round " + std::to_string(round) + ": the batch replay's rows differ from the in-order replay's in " +
      std::to_string(differ) + " of " + std::to_string(got.size()) + " rows; the first, id " +
      (g.empty() ? "?" : g[0]) + detail);
}

// --batch-size N: rounds of the per-statement replay (32 threads, as next to
// the service) and the batch replay on the same server, the ratio being the
// batch's rate over the per-statement replay's; no service. After each
// batch phase the table is compared with an in-order per-statement replay of
// the same stream from the same rows (a copy of the table taken before the
// batch phase), and a difference ends the run.
int RunBatchRounds(const Options& o, const testdb::MariaDB& srv, pid_t server_pid, Admin& admin) {
  std::printf("batch replay bound: %d messages over %d users, %d rounds after %d not counted; batch replay: %d threads, "
              "%d messages a batch; per-statement replay: %d threads\n",
              o.messages, o.users, o.rounds, o.warmup, o.batch_threads, o.batch_size, o.replay_threads);
  std::fflush(stdout);
  admin.Exec("CREATE TABLE promotion.users_before LIKE promotion.users");
  std::vector<Phase> batched, replay;
  std::vector<double> ratios;
  Tallies tallies(o.users);
  std::vector<std::string> names;
  for (int r = 0; r < o.warmup + o.rounds; ++r) {
    const bool counted = r >= o.warmup;
    const int shown = counted ? r - o.warmup + 1 : r + 1;
    const std::string prefix = "r" + std::to_string(r) + "_";
    // The per-statement replay, then the tallies it should have left (its
    // threads do not keep a user's statements in order).
    std::vector<Event> plain = MakeStream(o, DayOf(2 * r + 1), prefix, &tallies);
    if (r == 0) admin.Quiesce();
    const double lsn0 = admin.Status("Innodb_lsn_current");
    Phase b, p;
    {
      CheckpointWatch watch(srv);
      p = RunReplay(o, srv, plain, server_pid, admin);
      p.checkpoint = watch.Peak();
      p.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    const double q1 = admin.Quiesce();
    const double lsn1 = admin.Status("Innodb_lsn_current");
    SetTallies(admin, tallies);
    // The rows as the batch phase finds them, for the in-order replay (a
    // table emptied and filled again leaves nothing to purge in the next
    // phase).
    admin.Exec("TRUNCATE TABLE promotion.users_before");
    admin.Exec("INSERT INTO promotion.users_before SELECT * FROM promotion.users");
    admin.Exec("TRUNCATE TABLE promotion.consumer_applied");
    admin.Quiesce();
    const double lsn2 = admin.Status("Innodb_lsn_current");
    // The batch replay's stream on the next day; its statements are those
    // of the in-order replay.
    std::vector<Event> stream = MakeStream(o, DayOf(2 * r + 2), prefix, &tallies);
    {
      CheckpointWatch watch(srv);
      b = RunBatchReplay(o, srv, stream, server_pid, admin);
      b.checkpoint = watch.Peak();
      b.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    const double q2 = admin.Quiesce();
    const double lsn3 = admin.Status("Innodb_lsn_current");
    p.redo_bytes = (lsn1 - lsn0) / o.messages;
    b.redo_bytes = (lsn3 - lsn2) / o.messages;
    const std::string records = admin.Value("SELECT COUNT(*) FROM promotion.consumer_applied");
    if (records != std::to_string(o.messages)) {
      Die("round " + std::to_string(r) + ": " + records + " records after the batch replay of " +
          std::to_string(o.messages) + " messages");
    }
    RunOrderedReplay(srv, stream, "promotion.users_before");
    const std::vector<std::string> got = admin.Rows("SELECT * FROM promotion.users ORDER BY id", &names);
    CheckRows(got, admin.Rows("SELECT * FROM promotion.users_before ORDER BY id", &names), names, r);
    admin.Quiesce();
    if (counted) {
      batched.push_back(b);
      replay.push_back(p);
      ratios.push_back(b.rate / p.rate);
    }
    std::printf("%s %d: batch replay %.0f msg/s, per-statement replay %.0f msg/s, ratio %.2f | cpu/msg batch %.1f us, "
                "replay %.1f us | server cpu/msg %.0f us, %.0f us | statements/msg %.3f, %.2f | redo/msg %.0f B, "
                "%.0f B, checkpoint age at most %.0f%%, %.0f%% of the limit | load %s, %s | other processes %.1f, "
                "%.1f cores | quiesced %.1f s, %.1f s | rows equal to the in-order replay's (%zu)\n",
                counted ? "round" : "warm-up round", shown, b.rate, p.rate, b.rate / p.rate, b.cpu_us, p.cpu_us,
                b.db_cpu_us, p.db_cpu_us, b.queries, p.queries, b.redo_bytes, p.redo_bytes, 100 * b.checkpoint,
                100 * p.checkpoint, b.load.Text().c_str(), p.load.Text().c_str(), b.others_cores, p.others_cores, q2,
                q1, got.size());
    std::fflush(stdout);
  }
  auto spread = [](const std::vector<Phase>& v, double Phase::*f) {
    std::vector<double> x;
    for (const Phase& ph : v) x.push_back(ph.*f);
    return bench::SpreadOf(x);
  };
  std::vector<double> load1, others;
  for (const auto* side : {&batched, &replay}) {
    for (const Phase& ph : *side) {
      load1.push_back(ph.load.m1);
      others.push_back(ph.others_cores);
    }
  }
  const bench::Spread ratio = bench::SpreadOf(ratios), brate = spread(batched, &Phase::rate),
                      prate = spread(replay, &Phase::rate), bcpu = spread(batched, &Phase::cpu_us),
                      pcpu = spread(replay, &Phase::cpu_us), bdb = spread(batched, &Phase::db_cpu_us),
                      pdb = spread(replay, &Phase::db_cpu_us), l1 = bench::SpreadOf(load1),
                      oth = bench::SpreadOf(others);
  const bench::Load end = bench::LoadAverage();
  std::printf("median of %d rounds [min-max]: ratio %s; batch replay %s msg/s, per-statement replay %s msg/s\n",
              o.rounds, Range(ratio, "%.2f").c_str(), Range(brate, "%.0f").c_str(), Range(prate, "%.0f").c_str());
  std::printf("cpu per message: batch replay %s us, per-statement replay %s us; server %s us, %s us\n",
              Range(bcpu, "%.1f").c_str(), Range(pcpu, "%.1f").c_str(), Range(bdb, "%.0f").c_str(),
              Range(pdb, "%.0f").c_str());
  std::printf("load average over the phases (1 min) %s, at the end %s; other processes %s cores\n",
              Range(l1, "%.1f").c_str(), end.Text().c_str(), Range(oth, "%.1f").c_str());
  std::printf("rows: equal to the in-order replay's after every batch phase (%d)\n", o.warmup + o.rounds);
  std::printf("summary-batch batch_size=%d ratio=%.3f ratio_min=%.3f ratio_max=%.3f batch=%.0f replay=%.0f "
              "cpu_batch=%.1f cpu_replay=%.1f db_batch=%.0f db_replay=%.0f load1_min=%.1f load1_max=%.1f load5=%.1f "
              "load15=%.1f others_min=%.1f others_max=%.1f\n",
              o.batch_size, ratio.median, ratio.min, ratio.max, brate.median, prate.median, bcpu.median, pcpu.median,
              bdb.median, pdb.median, l1.min, l1.max, end.m5, end.m15, oth.min, oth.max);
  return 0;
}

std::vector<double> Field(const std::vector<Phase>& v, double Phase::*f) {
  std::vector<double> x;
  for (const Phase& ph : v) x.push_back(ph.*f);
  return x;
}
bench::Spread SpreadField(const std::vector<Phase>& v, double Phase::*f) { return bench::SpreadOf(Field(v, f)); }

// --service-batch N: rounds of three phases on the same server, the service
// (N above 1: its batch path, N messages a batch at most; 1: its per-message
// path), the per-statement replay of the same statements (32 threads) and
// the batch replay bound at the bound's batch size (--batch-size, by default
// N, or 256 when N is 1), each on a day of its own. The ratios are the
// service's rate over each replay's in the same round. The bound's rows are
// checked against an in-order replay as in RunBatchRounds; its records go
// to topics of their own ("b" before the round's prefix), so that no
// record of the service's phase, nor the pruner's deletes of them, meets
// them. The last line is "summary-path ...".
int RunPathRounds(const Options& o, const testdb::MariaDB& srv, const std::string& bootstrap,
                  testkafka::MockCluster& cluster, pid_t server_pid, Admin& admin) {
  Options bound = o;
  bound.batch_size = o.batch_size > 0 ? o.batch_size : o.service_batch > 1 ? o.service_batch : 256;
  std::printf("batch path: %d messages over %d users, %d rounds after %d not counted; service: %d members x %d "
              "workers, %s, exactly_once %s; per-statement replay: %d threads; batch replay bound: %d threads, %d "
              "messages a batch\n",
              o.messages, o.users, o.rounds, o.warmup, o.consumers, o.workers,
              o.service_batch > 1 ? ("batches of at most " + std::to_string(o.service_batch) + ", linger " +
                                     std::to_string(o.batch_linger_ms) + " ms")
                                        .c_str()
                                  : "per-message path",
              o.exactly_once ? "on" : "off", o.replay_threads, o.batch_threads, bound.batch_size);
  std::fflush(stdout);
  admin.Exec("CREATE TABLE promotion.users_before LIKE promotion.users");
  std::vector<Phase> service, replay, batched;
  std::vector<double> vs_replay, vs_bound;
  Tallies tallies(o.users);
  std::vector<std::string> names;
  for (int r = 0; r < o.warmup + o.rounds; ++r) {
    const bool counted = r >= o.warmup;
    const int shown = counted ? r - o.warmup + 1 : r + 1;
    const std::string prefix = "r" + std::to_string(r) + "_";
    // The service: its messages do not depend on the tallies.
    std::vector<Event> stream = MakeStream(o, DayOf(3 * r + 1), prefix, nullptr);
    for (const char* t : {"login", "enterexit", "promotion"}) cluster.CreateTopic(prefix + t, o.partitions);
    if (r == 0) admin.Quiesce();
    const double lsn0 = admin.Status("Innodb_lsn_current");
    Phase s, p, b;
    {
      CheckpointWatch watch(srv);
      s = RunService(o, bootstrap, prefix, stream, server_pid, admin);
      s.checkpoint = watch.Peak();
      s.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    // The per-statement replay sends what the service's handlers send for
    // the stream on the rows as the service found them.
    std::vector<Event> again = MakeStream(o, DayOf(3 * r + 2), prefix, &tallies);
    if (admin.Value("SELECT GROUP_CONCAT(oftengames ORDER BY id SEPARATOR '|') FROM promotion.users") !=
        Joined(tallies.often, "|")) {
      Die("the service's game tallies differ from the ones the replay was given");
    }
    admin.Quiesce();
    s.redo_bytes = (admin.Status("Innodb_lsn_current") - lsn0) / o.messages;
    {
      CheckpointWatch watch(srv);
      p = RunReplay(o, srv, again, server_pid, admin);
      p.checkpoint = watch.Peak();
      p.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    admin.Quiesce();
    SetTallies(admin, tallies);
    admin.Exec("TRUNCATE TABLE promotion.users_before");
    admin.Exec("INSERT INTO promotion.users_before SELECT * FROM promotion.users");
    admin.Quiesce();
    const std::string records0 = admin.Value("SELECT COUNT(*) FROM promotion.consumer_applied");
    std::vector<Event> folded = MakeStream(bound, DayOf(3 * r + 3), "b" + prefix, &tallies);
    {
      CheckpointWatch watch(srv);
      b = RunBatchReplay(bound, srv, folded, server_pid, admin);
      b.checkpoint = watch.Peak();
      b.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    admin.Quiesce();
    const std::string records = admin.Value("SELECT COUNT(*) FROM promotion.consumer_applied WHERE topic LIKE 'b" +
                                            prefix + "%'");
    if (records != std::to_string(o.messages)) {
      Die("round " + std::to_string(r) + ": " + records + " records after the batch replay of " +
          std::to_string(o.messages) + " messages");
    }
    RunOrderedReplay(srv, folded, "promotion.users_before");
    const std::vector<std::string> got = admin.Rows("SELECT * FROM promotion.users ORDER BY id", &names);
    CheckRows(got, admin.Rows("SELECT * FROM promotion.users_before ORDER BY id", &names), names, r);
    // The records of this round's phases are not needed again.
    admin.Exec("TRUNCATE TABLE promotion.consumer_applied");
    admin.Quiesce();
    if (counted) {
      service.push_back(s);
      replay.push_back(p);
      batched.push_back(b);
      vs_replay.push_back(s.rate / p.rate);
      vs_bound.push_back(s.rate / b.rate);
    }
    std::printf("%s %d: service %.0f msg/s, per-statement replay %.0f msg/s, batch replay bound %.0f msg/s; ratio "
                "%.2f, %.2f of the bound | cpu/msg service %.1f us, replay %.1f us, bound %.1f us | server cpu/msg "
                "%.0f us, %.0f us, %.0f us | statements/msg %.3f, %.2f, %.3f | batches: %.1f messages on average, "
                "p99 of a call %.1f ms; arrival to the end of its batch p50 %.1f ms, p99 %.1f ms | service's redo/msg %.0f B | checkpoint age at most %.0f%%, %.0f%%, %.0f%% | load %s, "
                "%s, %s | other processes %.1f, %.1f, %.1f cores | bound's rows equal to the in-order replay's "
                "(records before it %s)\n",
                counted ? "round" : "warm-up round", shown, s.rate, p.rate, b.rate, s.rate / p.rate, s.rate / b.rate,
                s.cpu_us, p.cpu_us, b.cpu_us, s.db_cpu_us, p.db_cpu_us, b.db_cpu_us, s.queries, p.queries, b.queries,
                s.batch_mean, s.batch_p99_ms, s.arrival_p50_ms, s.arrival_p99_ms, s.redo_bytes, 100 * s.checkpoint, 100 * p.checkpoint,
                100 * b.checkpoint, s.load.Text().c_str(), p.load.Text().c_str(), b.load.Text().c_str(),
                s.others_cores, p.others_cores, b.others_cores, records0.c_str());
    std::printf("  %s\n", ThreadsLine(s).c_str());
    std::fflush(stdout);
  }
  std::vector<double> load1, others;
  for (const auto* side : {&service, &replay, &batched}) {
    for (const Phase& ph : *side) {
      load1.push_back(ph.load.m1);
      others.push_back(ph.others_cores);
    }
  }
  const bench::Spread rr = bench::SpreadOf(vs_replay), rb = bench::SpreadOf(vs_bound),
                      srate = SpreadField(service, &Phase::rate), prate = SpreadField(replay, &Phase::rate),
                      brate = SpreadField(batched, &Phase::rate), scpu = SpreadField(service, &Phase::cpu_us),
                      pcpu = SpreadField(replay, &Phase::cpu_us), bcpu = SpreadField(batched, &Phase::cpu_us),
                      sdb = SpreadField(service, &Phase::db_cpu_us), pdb = SpreadField(replay, &Phase::db_cpu_us),
                      bdb = SpreadField(batched, &Phase::db_cpu_us), mean = SpreadField(service, &Phase::batch_mean),
                      p99 = SpreadField(service, &Phase::batch_p99_ms),
                      arrival = SpreadField(service, &Phase::arrival_p99_ms), l1 = bench::SpreadOf(load1),
                      oth = bench::SpreadOf(others);
  const bench::Load end = bench::LoadAverage();
  std::printf("median of %d rounds [min-max]: service / per-statement replay %s (goal 3), service / batch replay "
              "bound %s (goal 0.8); service %s msg/s, per-statement replay %s msg/s, bound %s msg/s\n",
              o.rounds, Range(rr, "%.2f").c_str(), Range(rb, "%.2f").c_str(), Range(srate, "%.0f").c_str(),
              Range(prate, "%.0f").c_str(), Range(brate, "%.0f").c_str());
  std::printf("cpu per message: service %s us, per-statement replay %s us, bound %s us; server %s us, %s us, %s us\n",
              Range(scpu, "%.1f").c_str(), Range(pcpu, "%.1f").c_str(), Range(bcpu, "%.1f").c_str(),
              Range(sdb, "%.0f").c_str(), Range(pdb, "%.0f").c_str(), Range(bdb, "%.0f").c_str());
  std::printf("the service's batches: %s messages on average, p99 of a call %s ms; p99 from a message's arrival at "
              "its member to the end of its batch %s ms (goal 50 at 1x)\n",
              Range(mean, "%.1f").c_str(), Range(p99, "%.1f").c_str(), Range(arrival, "%.1f").c_str());
  std::printf("load average over the phases (1 min) %s, at the end %s; other processes %s cores\n",
              Range(l1, "%.1f").c_str(), end.Text().c_str(), Range(oth, "%.1f").c_str());
  std::printf("summary-path service_batch=%d bound_batch=%d ratio=%.3f ratio_min=%.3f ratio_max=%.3f "
              "bound_ratio=%.3f bound_ratio_min=%.3f bound_ratio_max=%.3f service=%.0f replay=%.0f bound=%.0f "
              "cpu_service=%.1f cpu_replay=%.1f cpu_bound=%.1f db_service=%.0f db_replay=%.0f db_bound=%.0f "
              "batch_mean=%.1f batch_p99_ms=%.1f arrival_p99_ms=%.1f load1_min=%.1f load1_max=%.1f load5=%.1f load15=%.1f "
              "others_min=%.1f others_max=%.1f\n",
              o.service_batch, bound.batch_size, rr.median, rr.min, rr.max, rb.median, rb.min, rb.max, srate.median,
              prate.median, brate.median, scpu.median, pcpu.median, bcpu.median, sdb.median, pdb.median, bdb.median,
              mean.median, p99.median, arrival.median, l1.min, l1.max, end.m5, end.m15, oth.min, oth.max);
  return 0;
}

// --eo-pairs K: the service alone (its batch path with --service-batch above
// 1), K pairs of phases with exactly_once on and off on the same server, the
// order flipped from pair to pair (on-off, off-on, ...), after --warmup
// phases with it on that settle the table (the rows' first growth). Each
// phase is a fresh stream on a day of its own; the pair's ratio is on's
// rate over off's, and the result their median with its range. The last
// line is "summary-eo ...".
int RunEoPairs(const Options& o, const testdb::MariaDB& srv, const std::string& bootstrap,
               testkafka::MockCluster& cluster, pid_t server_pid, Admin& admin) {
  // With --batch-size and no service: the batch replay bound with and
  // without the records, the same pairs.
  const bool bound = o.service_batch == 0 && o.batch_size > 0;
  Tallies tallies(o.users);
  std::printf("exactly_once on/off: %d messages over %d users, %d pairs after %d phases not counted; %s\n",
              o.messages, o.users, o.eo_pairs, o.warmup,
              bound ? ("the batch replay bound, " + std::to_string(o.batch_threads) + " threads, " +
                       std::to_string(o.batch_size) + " messages a batch, with and without the records")
                          .c_str()
              : o.service_batch > 1
                  ? ("service: " + std::to_string(o.consumers) + " members x " + std::to_string(o.workers) +
                     " workers, batches of at most " + std::to_string(o.service_batch))
                        .c_str()
                  : ("service: " + std::to_string(o.consumers) + " members x " + std::to_string(o.workers) +
                     " workers, per-message path")
                        .c_str());
  std::fflush(stdout);
  int phase = 0;
  auto run = [&](bool on) {
    app::applied::SetEnabled(on);
    const std::string prefix = "p" + std::to_string(phase) + "_";
    std::vector<Event> stream = MakeStream(o, DayOf(phase + 1), prefix, nullptr);
    ++phase;
    if (!bound) {
      for (const char* t : {"login", "enterexit", "promotion"}) cluster.CreateTopic(prefix + t, o.partitions);
    }
    admin.Quiesce();
    Phase s;
    if (bound) {
      // The bound folds onto the rows it reads; its stream's statements are
      // not sent, but the tallies go on as the rows do.
      std::vector<Event> folded = MakeStream(o, DayOf(phase), prefix, &tallies);
      CheckpointWatch watch(srv);
      s = RunBatchReplay(o, srv, folded, server_pid, admin, on);
      s.checkpoint = watch.Peak();
      s.queries -= static_cast<double>(watch.Queries()) / o.messages;
    } else {
      CheckpointWatch watch(srv);
      s = RunService(o, bootstrap, prefix, stream, server_pid, admin);
      s.checkpoint = watch.Peak();
      s.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    admin.Exec("TRUNCATE TABLE promotion.consumer_applied");
    return s;
  };
  for (int w = 0; w < o.warmup; ++w) {
    Phase s = run(true);
    std::printf("warm-up phase %d (on): %.0f msg/s | cpu/msg %.1f us, server %.0f us | statements/msg %.2f | "
                "load %s\n",
                w + 1, s.rate, s.cpu_us, s.db_cpu_us, s.queries, s.load.Text().c_str());
    std::fflush(stdout);
  }
  std::vector<Phase> ons, offs;
  std::vector<double> ratios;
  for (int k = 0; k < o.eo_pairs; ++k) {
    const bool on_first = k % 2 == 0;
    Phase first = run(on_first), second = run(!on_first);
    const Phase& on = on_first ? first : second;
    const Phase& off = on_first ? second : first;
    ons.push_back(on);
    offs.push_back(off);
    ratios.push_back(on.rate / off.rate);
    std::printf("pair %d (%s first): on %.0f msg/s, off %.0f msg/s, on/off %.2f | cpu/msg %.1f us, %.1f us | server "
                "cpu/msg %.0f us, %.0f us | statements/msg %.3f, %.3f | batches %.1f, %.1f messages | load %s, %s | "
                "other processes %.1f, %.1f cores\n",
                k + 1, on_first ? "on" : "off", on.rate, off.rate, on.rate / off.rate, on.cpu_us, off.cpu_us,
                on.db_cpu_us, off.db_cpu_us, on.queries, off.queries, on.batch_mean, off.batch_mean,
                on.load.Text().c_str(), off.load.Text().c_str(), on.others_cores, off.others_cores);
    std::fflush(stdout);
  }
  app::applied::SetEnabled(o.exactly_once);
  std::vector<double> load1, others;
  for (const auto* side : {&ons, &offs}) {
    for (const Phase& ph : *side) {
      load1.push_back(ph.load.m1);
      others.push_back(ph.others_cores);
    }
  }
  const bench::Spread ratio = bench::SpreadOf(ratios), on_rate = SpreadField(ons, &Phase::rate),
                      off_rate = SpreadField(offs, &Phase::rate), on_cpu = SpreadField(ons, &Phase::cpu_us),
                      off_cpu = SpreadField(offs, &Phase::cpu_us), on_db = SpreadField(ons, &Phase::db_cpu_us),
                      off_db = SpreadField(offs, &Phase::db_cpu_us), on_q = SpreadField(ons, &Phase::queries),
                      off_q = SpreadField(offs, &Phase::queries), l1 = bench::SpreadOf(load1),
                      oth = bench::SpreadOf(others);
  const bench::Load end = bench::LoadAverage();
  std::printf("median of %d pairs [min-max]: on/off %s (goal 0.95 on the batch path); on %s msg/s, off %s msg/s\n",
              o.eo_pairs, Range(ratio, "%.2f").c_str(), Range(on_rate, "%.0f").c_str(),
              Range(off_rate, "%.0f").c_str());
  std::printf("cpu per message: on %s us, off %s us; server %s us, %s us; statements per message %s, %s\n",
              Range(on_cpu, "%.1f").c_str(), Range(off_cpu, "%.1f").c_str(), Range(on_db, "%.0f").c_str(),
              Range(off_db, "%.0f").c_str(), Range(on_q, "%.3f").c_str(), Range(off_q, "%.3f").c_str());
  std::printf("load average over the phases (1 min) %s, at the end %s; other processes %s cores\n",
              Range(l1, "%.1f").c_str(), end.Text().c_str(), Range(oth, "%.1f").c_str());
  std::printf("summary-eo service_batch=%d pairs=%d ratio=%.3f ratio_min=%.3f ratio_max=%.3f on=%.0f off=%.0f "
              "cpu_on=%.1f cpu_off=%.1f db_on=%.0f db_off=%.0f statements_on=%.3f statements_off=%.3f "
              "load1_min=%.1f load1_max=%.1f load5=%.1f load15=%.1f others_min=%.1f others_max=%.1f\n",
              o.service_batch, o.eo_pairs, ratio.median, ratio.min, ratio.max, on_rate.median, off_rate.median,
              on_cpu.median, off_cpu.median, on_db.median, off_db.median, on_q.median, off_q.median, l1.min, l1.max,
              end.m5, end.m15, oth.min, oth.max);
  return 0;
}

// Pins every thread of the server to the first `server_cpus` of the CPUs
// this process may use and every thread of this process to the others;
// threads made later inherit their maker's CPUs. The two sides then no
// longer take CPU from each other, only the machine's other processes do.
// Returns what was set, for the header.
std::string PinCpus(int server_cpus, pid_t server_pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) Die("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (server_cpus >= static_cast<int>(cpus.size())) {
    Die("--server-cpus " + std::to_string(server_cpus) + " leaves none of the " + std::to_string(cpus.size()) +
        " CPUs for the service");
  }
  cpu_set_t server_set, own_set;
  CPU_ZERO(&server_set);
  CPU_ZERO(&own_set);
  for (size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], static_cast<int>(i) < server_cpus ? &server_set : &own_set);
  auto pin = [](pid_t pid, const cpu_set_t& set) {
    const std::set<pid_t> tids = bench::ThreadIds(pid);
    if (tids.empty()) Die("no threads found for process " + std::to_string(pid));
    for (pid_t tid : tids) {
      if (sched_setaffinity(tid, sizeof set, &set) != 0) {
        Die("sched_setaffinity failed for thread " + std::to_string(tid) + " of process " + std::to_string(pid));
      }
    }
  };
  pin(server_pid, server_set);
  pin(getpid(), own_set);
  return "server on CPUs " + std::to_string(cpus[0]) + "-" + std::to_string(cpus[server_cpus - 1]) +
         ", this process on the other " + std::to_string(cpus.size() - server_cpus);
}

pid_t ServerPid(const testdb::MariaDB& srv) {
  std::string dir = srv.socket().substr(0, srv.socket().rfind('/'));
  std::ifstream in(dir + "/mysqld.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::string Range(const bench::Spread& s, const char* fmt) {
  char a[32], b[32], m[32];
  std::snprintf(m, sizeof m, fmt, s.median);
  std::snprintf(a, sizeof a, fmt, s.min);
  std::snprintf(b, sizeof b, fmt, s.max);
  return std::string(m) + " [" + a + "-" + b + "]";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--messages") o.messages = v;
    else if (k == "--users") o.users = v;
    else if (k == "--rounds") o.rounds = v;
    else if (k == "--warmup") o.warmup = v;
    else if (k == "--partitions") o.partitions = v;
    else if (k == "--exactly-once") o.exactly_once = v != 0, o.exactly_once_given = true;
    else if (k == "--pool-mb") o.pool_mb = v;
    else if (k == "--redo-mb") o.redo_mb = v;
    else if (k == "--metrics") o.metrics = v != 0;
    else if (k == "--replay-gap-us") o.replay_gap_us = v;
    else if (k == "--server-cpus") o.server_cpus = v;
    else if (k == "--workers") o.workers = v;
    else if (k == "--replay-threads") o.replay_threads = v;
    else if (k == "--batch-size") o.batch_size = v;
    else if (k == "--batch-threads") o.batch_threads = v;
    else if (k == "--service-batch") o.service_batch = v;
    else if (k == "--batch-linger-ms") o.batch_linger_ms = v;
    else if (k == "--eo-pairs") o.eo_pairs = v;
    else Die("unknown option " + k);
  }
  // The service's batch path needs the record: on unless asked otherwise.
  // --eo-pairs turns it on and off itself, so the pruner is there for both.
  if ((o.service_batch > 0 && !o.exactly_once_given) || o.eo_pairs > 0) o.exactly_once = true;
  xlog::SetLevel(xlog::kInfo);
  // As the service runs its handlers: none reads a message's headers.
  g_kafka_options.handler_headers = false;

  testdb::ServerOptions server;
  server.server_args = {
      "--innodb-buffer-pool-size=" + std::to_string(PoolMb(o)) + "M",
      "--innodb-log-file-size=" + std::to_string(RedoMb(o)) + "M",
      "--innodb-log-buffer-size=64M",
      // An SSD's rate rather than the default's spinning disk, so that pages
      // are written out in the background at the pace the updates make them.
      "--innodb-io-capacity=2000",
      "--innodb-io-capacity-max=4000",
  };
  auto srv = testdb::MariaDB::Start(server);
  if (!srv.ok()) Die("MariaDB: " + srv.status().message());
  std::vector<std::string> setup = SchemaStatements();
  std::string apps = "INSERT INTO main.apps (app_id, channel_id, product_id, platform_id) VALUES ";
  for (int a = 1; a <= 5; ++a) {
    for (int c = 1; c <= 4; ++c) {
      apps += "(" + std::to_string(a) + "," + std::to_string(c) + "," + std::to_string(100 + a) + "," +
              AppPlatform(c) + "),";
    }
  }
  apps.pop_back();
  setup.push_back(apps);
  for (int start = 0; start < o.users; start += 1000) {
    std::string rows =
        "INSERT INTO promotion.users (id, lastlogintime, lastgametime, oftengames, reg_playgame) VALUES ";
    for (int u = start; u < std::min(o.users, start + 1000); ++u) {
      rows += "(" + std::to_string(kFirstUser + u) + ",'" + kRowDay + " 00:00:00','" + kRowDay +
              " 00:00:00','{\"1\":1}','{\"1\":1}'),";
    }
    rows.pop_back();
    setup.push_back(rows);
  }
  Check((*srv)->AdminExec(setup), "schema");

  // The pool keeps as many idle connections as there are workers.
  auto handle = db::OpenMySQL((*srv)->Settings("", o.consumers * o.workers, 0));
  if (!handle.ok()) Die("open: " + handle.status().message());
  db::SetObj(*handle);
  std::shared_ptr<app::applied::Pruner> pruner;
  if (o.exactly_once) {
    auto on = app::applied::Enable(**handle, &g_kafka_options);
    Check(on.status(), "exactly_once");
    pruner = *on;
  }

  std::unique_ptr<metrics::Service> endpoint;
  if (o.metrics) {
    metrics::ServiceOptions mo;
    mo.listen = "127.0.0.1:0";
    mo.members = o.consumers;
    mo.databases = {{"db", handle->get()}};
    mo.account_service = false;  // no account service here: the rows exist
    for (int r = 0; r < o.warmup + o.rounds; ++r) {
      for (const char* t : {"login", "enterexit", "promotion"}) mo.topics.push_back("r" + std::to_string(r) + "_" + t);
    }
    auto started = metrics::Service::Start(mo);
    Check(started.status(), "metrics");
    endpoint = std::move(started).value();
    g_kafka_options.observer = endpoint->KafkaObserver();
  }

  testkafka::MockCluster cluster(1);
  const pid_t server_pid = ServerPid(**srv);
  const std::string pinned = o.server_cpus > 0 ? PinCpus(o.server_cpus, server_pid) : "";
  Admin admin(**srv);
  admin.Exec("ANALYZE TABLE promotion.users");
  admin.Exec("SET SESSION group_concat_max_len = 1073741824");
  const std::string table_mb = admin.Value(
      "SELECT ROUND((data_length + index_length) / 1048576, 1) FROM information_schema.tables "
      "WHERE table_schema = 'promotion' AND table_name = 'users'");
  const std::string pool_mb = admin.Value("SELECT @@innodb_buffer_pool_size DIV 1048576");
  const std::string log_mb = admin.Value("SELECT @@innodb_log_file_size DIV 1048576");

  if (o.batch_size == 0 && o.service_batch == 0 && o.eo_pairs == 0) std::printf("core_bench: %d messages over %d users, %d rounds after %d not counted; "
              "service: %d members x %d workers%s%s; bare replay: %d threads%s\n",
              o.messages, o.users, o.rounds, o.warmup, o.consumers, o.workers, o.exactly_once ? ", exactly_once" : "",
              endpoint ? (", metrics on port " + std::to_string(endpoint->port())).c_str() : "", o.replay_threads,
              o.replay_gap_us > 0 ? (", " + std::to_string(o.replay_gap_us) + " us spin after each statement").c_str()
                                  : "");
  std::printf("server: buffer pool %s MiB (table %s MiB), redo log %s MiB, flush at commit 2, io capacity 2000%s\n",
              pool_mb.c_str(), table_mb.c_str(), log_mb.c_str(), pinned.empty() ? "" : ("; " + pinned).c_str());
  std::fflush(stdout);
  if (o.eo_pairs > 0 || o.service_batch > 0) {
    // The service's phases check the tallies they leave against the
    // replay's; the bound's pairs fold onto whatever the rows hold.
    const int rc = o.eo_pairs > 0 ? RunEoPairs(o, **srv, cluster.Bootstrap(), cluster, server_pid, admin)
                                  : RunPathRounds(o, **srv, cluster.Bootstrap(), cluster, server_pid, admin);
    if (pruner) pruner->Stop();
    if (endpoint) endpoint->Stop(Clock::now() + std::chrono::seconds(5));
    return rc;
  }
  if (o.batch_size > 0) {
    const int rc = RunBatchRounds(o, **srv, server_pid, admin);
    if (pruner) pruner->Stop();
    return rc;
  }
  std::vector<Phase> service, replay;
  std::vector<double> ratios;
  Tallies tallies(o.users);
  const bool service_only = std::getenv("CORE_BENCH_SERVICE_ONLY") != nullptr;
  for (int r = 0; r < o.warmup + o.rounds; ++r) {
    // The rounds before o.warmup run as the others and are not counted: the
    // first service phase on the fresh table would otherwise pay alone for
    // what a server does once (the rows' first growth, its own warming up),
    // since every round starts with the service.
    const bool counted = r >= o.warmup;
    const int shown = counted ? r - o.warmup + 1 : r + 1;
    const char* round_word = counted ? "round" : "warm-up round";
    std::string prefix = "r" + std::to_string(r) + "_";
    std::vector<Event> stream = MakeStream(o, DayOf(2 * r + 1), prefix, nullptr);
    for (const char* t : {"login", "enterexit", "promotion"}) cluster.CreateTopic(prefix + t, o.partitions);
    // Each phase's redo is counted up to the end of the quiet time after
    // it, so that both sides' counts hold the purge of what they changed.
    if (r == 0) admin.Quiesce();
    double lsn0 = admin.Status("Innodb_lsn_current");
    Phase s, b;
    {
      CheckpointWatch watch(**srv);
      s = RunService(o, cluster.Bootstrap(), prefix, stream, server_pid, admin);
      s.checkpoint = watch.Peak();
      s.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    // The replay sends what the service sent in this phase: the same stream
    // on the rows as the phase found them (the tallies the previous phases
    // left), on a later day, so that every statement changes its row again.
    std::vector<Event> again = MakeStream(o, DayOf(2 * r + 2), prefix, &tallies);
    // The service's phase must have left the tallies the replay's statements
    // were worked out to leave; otherwise the two sides would not send the
    // same statements.
    if (!service_only && admin.Value("SELECT GROUP_CONCAT(oftengames ORDER BY id SEPARATOR '|') FROM promotion.users") !=
                             Joined(tallies.often, "|")) {
      Die("the service's game tallies differ from the ones the replay was given");
    }
    double q1 = admin.Quiesce();
    double lsn1 = admin.Status("Innodb_lsn_current");
    if (service_only) {
      std::printf("%s %d: service %.0f msg/s | cpu/msg service %.0f us | load %s\n", round_word, shown, s.rate,
                  s.cpu_us, s.load.Text().c_str());
      std::printf("  %s\n", ThreadsLine(s).c_str());
      if (!s.server.empty()) std::printf("  service: %s\n", s.server.c_str());
      std::fflush(stdout);
      continue;
    }
    {
      CheckpointWatch watch(**srv);
      b = RunReplay(o, **srv, again, server_pid, admin);
      b.checkpoint = watch.Peak();
      b.queries -= static_cast<double>(watch.Queries()) / o.messages;
    }
    double q2 = admin.Quiesce();
    double lsn2 = admin.Status("Innodb_lsn_current");
    // The replay's threads do not keep a user's statements in order, so the
    // tallies they leave are not all the last ones: the rows get the tallies
    // the next service phase must find, outside both phases' counts.
    SetTallies(admin, tallies);
    admin.Quiesce();
    s.redo_bytes = (lsn1 - lsn0) / o.messages;
    b.redo_bytes = (lsn2 - lsn1) / o.messages;
    if (counted) {
      service.push_back(s);
      replay.push_back(b);
      ratios.push_back(s.rate / b.rate);
    }
    std::printf("%s %d: service %.0f msg/s, bare replay %.0f msg/s, ratio %.2f | cpu/msg service %.0f us, "
                "replay %.0f us | server cpu/msg %.0f us, %.0f us | statements/msg %.2f, %.2f | redo/msg %.0f B, "
                "%.0f B, checkpoint age at most %.0f%%, %.0f%% of the limit | load %s, %s | other processes %.1f, "
                "%.1f cores | quiesced %.1f s, %.1f s\n",
                round_word, shown, s.rate, b.rate, s.rate / b.rate, s.cpu_us, b.cpu_us, s.db_cpu_us, b.db_cpu_us,
                s.queries, b.queries, s.redo_bytes, b.redo_bytes, 100 * s.checkpoint, 100 * b.checkpoint,
                s.load.Text().c_str(), b.load.Text().c_str(), s.others_cores, b.others_cores, q1, q2);
    std::printf("  %s; replay %.0f us (user %.0f, kernel %.0f)\n", ThreadsLine(s).c_str(), b.run_us, b.run_user_us,
                b.run_kernel_us);
    if (!s.server.empty()) std::printf("  service: %s\n  replay: %s\n", s.server.c_str(), b.server.c_str());
    std::fflush(stdout);
  }
  if (service_only) {
    if (pruner) pruner->Stop();
    return 0;
  }
  auto spread = [](const std::vector<Phase>& v, double Phase::*f) {
    std::vector<double> x;
    for (const Phase& p : v) x.push_back(p.*f);
    return bench::SpreadOf(x);
  };
  std::vector<double> load1, others;
  for (const auto* side : {&service, &replay}) {
    for (const Phase& p : *side) {
      load1.push_back(p.load.m1);
      others.push_back(p.others_cores);
    }
  }
  bench::Spread ratio = bench::SpreadOf(ratios), srate = spread(service, &Phase::rate),
                brate = spread(replay, &Phase::rate), scpu = spread(service, &Phase::cpu_us),
                bcpu = spread(replay, &Phase::cpu_us), sdb = spread(service, &Phase::db_cpu_us),
                bdb = spread(replay, &Phase::db_cpu_us), l1 = bench::SpreadOf(load1),
                oth = bench::SpreadOf(others);
  const bench::Load end = bench::LoadAverage();
  std::printf("median of %d rounds [min-max]: ratio %s (goal 0.90); service %s msg/s, bare replay %s msg/s\n",
              o.rounds, Range(ratio, "%.2f").c_str(), Range(srate, "%.0f").c_str(), Range(brate, "%.0f").c_str());
  std::printf("cpu per message: service %s us, replay %s us; server %s us, %s us\n", Range(scpu, "%.0f").c_str(),
              Range(bcpu, "%.0f").c_str(), Range(sdb, "%.0f").c_str(), Range(bdb, "%.0f").c_str());
  bench::Spread srun = spread(service, &Phase::run_us), brun = spread(replay, &Phase::run_us),
                suser = spread(service, &Phase::run_user_us), skern = spread(service, &Phase::run_kernel_us),
                buser = spread(replay, &Phase::run_user_us), bkern = spread(replay, &Phase::run_kernel_us),
                sloop = spread(service, &Phase::loop_us), srdk = spread(service, &Phase::rdkafka_us),
                srest = spread(service, &Phase::rest_us);
  std::printf("  of it, the threads that run the statements: service's workers %s us (user %.0f, kernel %.0f), "
              "replay's %s us (user %.0f, kernel %.0f); the service's loop threads %s us, librdkafka's %s us, "
              "others %s us\n",
              Range(srun, "%.0f").c_str(), suser.median, skern.median, Range(brun, "%.0f").c_str(), buser.median,
              bkern.median, Range(sloop, "%.0f").c_str(), Range(srdk, "%.0f").c_str(), Range(srest, "%.0f").c_str());
  bench::Spread sredo = spread(service, &Phase::redo_bytes), bredo = spread(replay, &Phase::redo_bytes),
                sckp = spread(service, &Phase::checkpoint), bckp = spread(replay, &Phase::checkpoint);
  std::printf("redo per message: service %s B, replay %s B; checkpoint age at most %.0f%%, %.0f%% of the limit\n",
              Range(sredo, "%.0f").c_str(), Range(bredo, "%.0f").c_str(), 100 * sckp.max, 100 * bckp.max);
  std::printf("load average over the phases (1 min) %s, at the end %s; other processes %s cores\n",
              Range(l1, "%.1f").c_str(), end.Text().c_str(), Range(oth, "%.1f").c_str());
  std::printf("summary ratio=%.3f ratio_min=%.3f ratio_max=%.3f service=%.0f replay=%.0f cpu_service=%.0f "
              "cpu_replay=%.0f db_service=%.0f db_replay=%.0f load1_min=%.1f load1_max=%.1f load5=%.1f "
              "load15=%.1f others_min=%.1f others_max=%.1f checkpoint_max=%.2f cpu_workers=%.0f "
              "cpu_workers_user=%.0f cpu_workers_kernel=%.0f cpu_replay_user=%.0f cpu_replay_kernel=%.0f "
              "cpu_loop=%.0f cpu_rdkafka=%.0f\n",
              ratio.median, ratio.min, ratio.max, srate.median, brate.median, scpu.median, bcpu.median, sdb.median,
              bdb.median, l1.min, l1.max, end.m5, end.m15, oth.min, oth.max, std::max(sckp.max, bckp.max),
              srun.median, suser.median, skern.median, buser.median, bkern.median, sloop.median, srdk.median);
  if (pruner) pruner->Stop();
  if (endpoint) endpoint->Stop(Clock::now() + std::chrono::seconds(5));
  return 0;
}
