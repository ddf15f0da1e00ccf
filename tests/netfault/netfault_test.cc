// The service executable under the faults of a real network. The database
// and the account-service stand-in live in network namespaces of their own
// (see lab.h); their links are black-holed (every packet dropped, so no reset
// comes), lose a share of their packets or are delayed, while a stream of
// game exits and promotion increments runs through the mock Kafka cluster.
// Every message is counted: lost, applied once, applied twice or more. Every
// scenario must end with none lost and none applied twice; the rest (the
// time from the heal until the group has committed everything, the rate of
// the messages that do not need the faulty peer, how long the service took to
// say which peer failed) is printed, as "netfault figures: ..." lines, and
// not asserted.
//
// One scenario per ctest entry, so that ctest runs them side by side, each
// in a lab of its own. PC_NETFAULT_SECONDS shortens (or lengthens) every
// fault for a run by hand.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <mariadb/mysql.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_stub.h"
#include "apollo_server.h"
#include "child_process.h"
#include "lab.h"
#include "mariadb_server.h"
#include "mock_cluster.h"
#include "peer_skip.h"
#include "utils/format.h"
#include "schema_file.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netfault::Lab;
using netfault::Peer;
using testproc::ChildProcess;

std::unique_ptr<Lab> g_lab;
std::string g_lab_error;

constexpr int kPartitions = 8;
constexpr uint64_t kFirstUser = 100000;  // users with a row from the start
constexpr int kUsers = 1000;
constexpr uint64_t kFirstNewUser = 500000;  // users the account service completes, one message each
constexpr int kMaxIncrements = 30;          // per user: increment k adds 4^k to `ad`
const std::vector<std::string> kTopics = {"enterexit", "promotion"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A number with `decimals` digits after the point.
std::string Fixed(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ------------------------------------------------------------------ the log

// The service's standard output and error, read as they grow, each line with
// the time it arrived (to a tenth of a second).
// The line of a write cut off after it was sent, with exactly_once off.
constexpr char kUnknownOutcomeLine[] = "outcome unknown, not tried again: the write may or may not have landed";

class LogFollower {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  explicit LogFollower(std::vector<std::string> paths) : paths_(std::move(paths)), offsets_(paths_.size(), 0) {
    partial_.resize(paths_.size());
    task_ = std::thread([this] {
      while (!stop_) {
        Poll();
        std::this_thread::sleep_for(100ms);
      }
      Poll();
    });
  }
  ~LogFollower() {
    stop_ = true;
    task_.join();
  }

  // The first line that arrived in [since, until) and contains `needle`.
  std::optional<Line> First(Clock::time_point since, Clock::time_point until, const std::string& needle = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.at >= since && l.at < until && l.text.find(needle) != std::string::npos) return l;
    }
    return std::nullopt;
  }

  // How many lines contain `needle`.
  int Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text.find(needle) != std::string::npos; }));
  }

 private:
  void Poll() {
    for (size_t i = 0; i < paths_.size(); ++i) {
      std::ifstream in(paths_[i], std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offsets_[i]));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (chunk.empty()) continue;
      offsets_[i] += chunk.size();
      std::string& text = partial_[i];
      text += chunk;
      auto now = Clock::now();
      size_t start = 0;
      for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        std::lock_guard<std::mutex> lock(mu_);
        // Stack-trace lines (a frame, then its file) belong to the line above.
        if (nl > start && text[start] != '\t' && text[start] != ' ') {
          lines_.push_back({now, text.substr(start, std::min<size_t>(nl - start, 600))});
        }
        start = nl + 1;
      }
      text.erase(0, start);
    }
  }

  std::vector<std::string> paths_;
  std::vector<size_t> offsets_;
  std::vector<std::string> partial_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// ---------------------------------------------------------------- the table

// Reads of the database as its administrator over the server's local socket,
// which no fault of the network touches.
class Admin {
 public:
  explicit Admin(const std::string& socket) {
    mysql_ = mysql_init(nullptr);
    if (mysql_real_connect(mysql_, nullptr, "root", "", nullptr, 0, socket.c_str(), 0) == nullptr) {
      error_ = mysql_error(mysql_);
    }
  }
  ~Admin() { mysql_close(mysql_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  const std::string& error() const { return error_; }

  // Every row of the result, each column as text (NULL as empty).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(mysql_);
      return out;
    }
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res == nullptr) return out;
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      std::vector<std::string> r;
      for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] != nullptr ? std::string(row[i], len[i]) : "");
      out.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
  }
  int64_t Int(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? -1 : std::atoll(rows[0][0].c_str());
  }

 private:
  MYSQL* mysql_ = nullptr;
  std::string error_;
};

// --------------------------------------------------------------- the stream

struct GameExit {
  uint64_t user;
  int64_t game;  // a game id of its own: the user's tally of it tells how often it was applied
  int rounds;
};
struct Increment {
  uint64_t user;
  int k;  // adds 4^k to the user's `ad`: digit k of `ad` in base 4 tells how often it was applied
};

// Messages produced at a steady rate from a thread of its own until Stop.
class Stream {
 public:
  Stream(const std::string& bootstrap, int rate, double new_users) : rate_(rate), new_users_(new_users) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (auto [k, v] : {std::pair{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "5"}, {"log_level", "0"}}) {
      rd_kafka_conf_set(conf, k, v, err, sizeof err);
    }
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
      if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) ++static_cast<Stream*>(opaque)->failed_;
    });
    rd_kafka_conf_set_opaque(conf, this);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    for (const auto& t : kTopics) sent_[t].assign(kPartitions, 0);
    increments_per_user_.assign(kUsers, 0);
  }
  ~Stream() {
    Stop();
    if (rk_ != nullptr) rd_kafka_destroy(rk_);
  }

  // One settings-only update per partition of promotion (it changes no row):
  // once the group has committed them all, the service consumes.
  void Probe() {
    for (int p = 0; p < kPartitions; ++p) Send("promotion", p, R"({"id":1,"__action__":"update","share_today":0})");
    rd_kafka_flush(rk_, 10000);
  }

  void Start() {
    task_ = std::thread([this] {
      const auto t0 = Clock::now();
      for (int64_t i = 0; !stop_; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / rate_));
        Next(i);
        rd_kafka_poll(rk_, 0);
      }
    });
  }
  // Stops producing and waits until the broker has every message.
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    if (rk_ != nullptr) rd_kafka_flush(rk_, 30000);
  }

  // What was sent: read only while the stream does not run (before Start,
  // after Stop).
  int failed() const { return failed_; }
  const std::map<std::string, std::vector<int64_t>>& sent() const { return sent_; }
  const std::vector<GameExit>& exits() const { return exits_; }
  const std::vector<Increment>& increments() const { return increments_; }
  int64_t total() const {
    int64_t n = 0;
    for (const auto& [t, v] : sent_)
      for (int64_t x : v) n += x;
    return n;
  }
  // New users the stream may name at most in `seconds` (and a few more, for
  // the moments between the phases).
  static int NewUsersFor(int rate, double share, int seconds) {
    return static_cast<int>(rate * share * (seconds + 10)) + 100;
  }

 private:
  void Send(const std::string& topic, int partition, const std::string& value, const std::string& key = "") {
    rd_kafka_resp_err_t e;
    while ((e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                                  RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                  RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                                  RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END)) ==
           RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk_, 10);
    }
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++failed_;
      return;
    }
    ++sent_[topic][partition];
  }

  void SendExit(uint64_t user, int64_t i) {
    GameExit g{user, next_game_++, static_cast<int>(1 + i % 3)};
    Send("enterexit", static_cast<int>(user % kPartitions),
         utils::Sprintf(R"({"userid":"%d","rounds":"%d","exittime":"2024-05-01 12:00:00","regdate":"2021-01-01",)"
                        R"("gameid":"%d","ts":"%d"})",
                        user, g.rounds, g.game, 10 + i % 7),
         std::to_string(user));
    exits_.push_back(g);
  }

  // Message i: a share `new_users_` of them game exits of users without a
  // row, the others of the users with one, a third of these promotion
  // increments.
  void Next(int64_t i) {
    if (new_users_ > 0 && static_cast<int64_t>((i + 1) * new_users_) > static_cast<int64_t>(i * new_users_)) {
      SendExit(kFirstNewUser + next_new_user_++, i);
      return;
    }
    uint64_t user = kFirstUser + static_cast<uint64_t>(next_existing_++ % kUsers);
    int& k = increments_per_user_[user - kFirstUser];
    if (next_existing_ % 3 == 2 && k < kMaxIncrements) {
      Increment inc{user, k++};
      int64_t value = int64_t{1} << (2 * inc.k);
      Send("promotion", static_cast<int>(user % kPartitions),
           utils::Sprintf(R"({"id":%d,"__action__":"update","@+ad":%d})", user, value), std::to_string(user));
      increments_.push_back(inc);
      return;
    }
    SendExit(user, i);
  }

  rd_kafka_t* rk_ = nullptr;
  const int rate_;
  const double new_users_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread task_;
  std::map<std::string, std::vector<int64_t>> sent_;
  std::vector<GameExit> exits_;
  std::vector<Increment> increments_;
  std::vector<int> increments_per_user_;
  int64_t next_game_ = 1;
  int64_t next_existing_ = 0;
  uint64_t next_new_user_ = 0;
};

// Messages applied never, once, twice and more often, and a few of those
// lost or applied more than once, for the failure message.
struct Applied {
  int lost = 0;
  int once = 0;
  int twice = 0;
  int more = 0;
  std::vector<std::string> examples;
  void Add(int64_t times, const std::string& what) {
    if (times == 1) {
      ++once;
      return;
    }
    if (times == 0) {
      ++lost;
    } else if (times == 2) {
      ++twice;
    } else {
      ++more;
    }
    if (examples.size() < 20) examples.push_back(what + (times == 0 ? " lost" : " applied more than once"));
  }
};

Applied Count(Admin& db, const Stream& s) {
  std::map<uint64_t, std::pair<nlohmann::json, int64_t>> rows;  // user -> (tally, ad)
  for (const auto& r : db.Rows("SELECT id, oftengames, ad FROM promotion.users")) {
    rows[std::stoull(r[0])] = {nlohmann::json::parse(r[1], nullptr, false), std::atoll(r[2].c_str())};
  }
  Applied a;
  for (const auto& g : s.exits()) {
    auto it = rows.find(g.user);
    int64_t got = 0;
    if (it != rows.end() && it->second.first.is_object()) {
      got = it->second.first.value(std::to_string(g.game), int64_t{0});
    }
    // A tally that is not a multiple of the rounds counts as applied more often.
    a.Add(got % g.rounds == 0 ? got / g.rounds : 3,
          utils::Sprintf("game exit of user %d (game %d, %d rounds)", g.user, g.game, g.rounds));
  }
  for (const auto& inc : s.increments()) {
    auto it = rows.find(inc.user);
    int64_t ad = it == rows.end() ? 0 : it->second.second;
    a.Add((ad >> (2 * inc.k)) & 3, utils::Sprintf("increment %d of user %d", inc.k, inc.user));
  }
  return a;
}

// Messages of users with a row from the start applied so far (each counted
// once, however often it was applied): their game tallies' entries and the
// base-4 digits of their `ad`.
int64_t Progress(Admin& db) {
  int64_t n = 0;
  for (const auto& r : db.Rows(utils::Sprintf(
           "SELECT COALESCE(JSON_LENGTH(oftengames), 0), ad FROM promotion.users WHERE id >= %d AND id < %d",
           kFirstUser, kFirstUser + kUsers))) {
    n += std::atoll(r[0].c_str());
    for (uint64_t ad = std::strtoull(r[1].c_str(), nullptr, 10); ad != 0; ad >>= 2) n += (ad & 3) != 0;
  }
  return n;
}

// ------------------------------------------------------------ the scenarios

enum class Fault { kBlackHole, kLoss, kDelay };

struct Scenario {
  const char* name;
  Peer peer;
  Fault fault;
  int seconds;              // the fault's length
  int rate;                 // messages produced per second
  double new_users = 0;     // share of the messages from users the account service completes
  bool exactly_once = true;
};

using testschema::SchemaStatements;

int FaultSeconds(int fallback) {
  const char* v = std::getenv("PC_NETFAULT_SECONDS");
  int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : fallback;
}

std::string Shown(const std::optional<LogFollower::Line>& line, Clock::time_point since) {
  if (!line) return "none";
  return "+" + Fixed(Seconds(line->at - since)) + " s \"" + line->text.substr(0, 300) + "\"";
}

class NetFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_lab == nullptr) PC_SKIP_WITHOUT_PEER(g_lab_error);
    if (std::string why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
  }

  void Run(const Scenario& sc);
};

void NetFault::Run(const Scenario& sc) {
  const int fault_seconds = FaultSeconds(sc.seconds);
  constexpr int kBefore = 15;  // seconds of stream before the fault; the rate before is taken over its last 10
  const bool slow_path = sc.fault == Fault::kDelay;
  const std::string db_address = slow_path ? netfault::kDatabaseVdeAddress : netfault::kDatabaseAddress;
  const std::string peer_address = sc.peer == Peer::kDatabase ? db_address : netfault::kAccountAddress;

  // The database in its namespace.
  testdb::ServerOptions so;
  so.bind_address = netfault::kDatabaseBind;
  so.launcher = g_lab->Launcher(Peer::kDatabase);
  auto server = testdb::MariaDB::Start(so);
  ASSERT_TRUE(server.ok()) << server.status().message();
  testdb::MariaDB& db = **server;
  std::vector<std::string> setup = SchemaStatements();
  std::string seed = "INSERT INTO promotion.users (id, lastgametime, lastlogintime) VALUES ";
  for (int i = 0; i < kUsers; ++i) {
    seed += utils::Sprintf("%s(%d, '2024-05-01 00:00:00', '2024-05-01 00:00:00')", i ? "," : "", kFirstUser + i);
  }
  setup.push_back(seed);
  ASSERT_TRUE(db.AdminExec(setup).ok());
  Admin admin(db.socket());
  ASSERT_EQ(admin.error(), "");

  // The account service in its namespace, knowing every new user.
  nlohmann::json users = nlohmann::json::object();
  const int new_users = Stream::NewUsersFor(sc.rate, sc.new_users, kBefore + fault_seconds);
  for (int i = 0; i < new_users && sc.new_users > 0; ++i) {
    uint64_t id = kFirstNewUser + i;
    users[std::to_string(id)] = {{"id", id}, {"gender", 1}, {"city", 9}, {"source", "bulk"}, {"appid", 3},
                                 {"channelid", 20}};
  }
  account_stub::AccountStub::Options ao;
  ao.fixture = {{"apps", {{"1001", "secret"}}}, {"users", users}};
  ao.host = netfault::kAccountAddress;
  ao.launcher = g_lab->Launcher(Peer::kAccount);
  auto stub = account_stub::AccountStub::Start(ao);
  ASSERT_TRUE(stub.ok()) << stub.status().message();
  ASSERT_TRUE((*stub)->Record(false).ok());

  // Broker and configuration centre in this process, in the service's namespace.
  testkafka::MockCluster cluster;
  for (const auto& t : kTopics) cluster.CreateTopic(t, kPartitions);
  apollo::Server apollo;
  std::string error;
  ASSERT_TRUE(apollo.Start(&error)) << error;
  const std::string group = std::string("netfault-") + sc.name;
  std::string doc = utils::Sprintf(
      "loglevel: 0\ntopic_prefix: \"\"\nconsumer_count: 1\nworker_count: 16\nexactly_once: %s\n"
      "kafka:\n  brokers: [\"%s\"]\n  groupid: %s\n  topic: [enterexit, promotion]\n"
      "hulvo:\n  ip: %s\n  port: %d\n  appid: \"1001\"\n  authkey: secret\n",
      sc.exactly_once ? "true" : "false", cluster.Bootstrap(), group, netfault::kAccountAddress, (*stub)->port());
  for (const char* key : {"db", "maindb"}) {
    doc += utils::Sprintf("%s:\n  host: %s\n  port: \"%d\"\n  dbname: %s\n  user: %s\n  pass: \"%s\"\n"
                          "  charset: utf8mb4\n  max_idle: 16\n  max_conn: 64\n",
                          key, db_address, db.port(), std::string(key) == "db" ? "promotion" : "main", db.user(),
                          db.pass());
  }
  apollo.SetContent("config.yaml", doc);

  char tmpl[] = "/tmp/pc-netfault-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};
  ChildProcess service(SERVICE_PATH, {},
                       {"tesmar_appid=app", "tesmar_cluster=default", "tesmar_ip=" + apollo.address(),
                        "tesmar_namespaces=config.yaml", "tesmar_onenamespacemode=1", "tesmar_tagname=yaml"},
                       dir);
  ASSERT_TRUE(service.started());
  LogFollower log({service.OutPath(), service.ErrPath()});

  Stream stream(cluster.Bootstrap(), sc.rate, sc.new_users);
  // Messages produced and not yet committed by the group; -1 when the
  // coordinator cannot tell for a moment.
  auto lag = [&]() -> int64_t {
    try {
      int64_t n = 0;
      for (const auto& [topic, ends] : stream.sent()) {
        auto got = testkafka::CommittedOffsets(cluster.Bootstrap(), group, topic, kPartitions);
        for (int p = 0; p < kPartitions; ++p) n += std::max<int64_t>(0, ends[p] - std::max<int64_t>(0, got[p]));
      }
      return n;
    } catch (const std::exception&) {
      return -1;
    }
  };
  auto lag_zero = [&] { return lag() == 0; };
  stream.Probe();
  ASSERT_TRUE(testkafka::Eventually(lag_zero, 90s)) << "the service did not start consuming\n"
                                                    << service.Out() << service.Err();

  // The stream, then the fault while it goes on, then the heal.
  stream.Start();
  std::this_thread::sleep_for(std::chrono::seconds(kBefore - 10));
  const auto warm = Clock::now();
  const int64_t applied_warm = Progress(admin);
  std::this_thread::sleep_for(10s);
  const auto fault_at = Clock::now();
  const int64_t applied_fault = Progress(admin);
  // However the scenario ends, the next one in this process finds the links healed.
  struct HealAtEnd {
    ~HealAtEnd() {
      (void)g_lab->Heal(Peer::kDatabase);
      (void)g_lab->Heal(Peer::kAccount);
      (void)g_lab->SetDelay("0");
    }
  } heal_at_end;
  switch (sc.fault) {
    case Fault::kBlackHole:
      ASSERT_EQ(g_lab->BlackHole(sc.peer), "");
      break;
    case Fault::kLoss:
      ASSERT_EQ(g_lab->DropShare(sc.peer, 5), "");
      break;
    case Fault::kDelay:
      ASSERT_EQ(g_lab->SetDelay("50+10"), "");
      break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(fault_seconds));
  const int64_t applied_heal = Progress(admin);
  const auto heal_at = Clock::now();
  ASSERT_EQ(sc.fault == Fault::kDelay ? g_lab->SetDelay("0") : g_lab->Heal(sc.peer), "");
  stream.Stop();
  const int64_t lag_at_heal = lag();
  EXPECT_EQ(stream.failed(), 0) << "messages the broker did not take";

  const bool caught_up = testkafka::Eventually(lag_zero, std::chrono::seconds(180 + fault_seconds));
  const auto lag_zero_at = Clock::now();
  EXPECT_TRUE(caught_up) << "the group had not committed the stream " << Seconds(lag_zero_at - heal_at)
                         << " s after the heal";
  const auto stop_at = Clock::now();
  service.Signal(SIGTERM);
  EXPECT_NE(service.Wait(30s), -1) << "the service did not stop";

  const Applied a = Count(admin, stream);
  std::string figures = utils::Sprintf(
      "netfault figures: %s: %d messages (%d game exits, %d increments) over %d s, fault %d s; lost %d, "
      "applied once %d, twice %d, more %d; lag at the heal %d, heal to lag 0: %s",
      sc.name, stream.total(), stream.exits().size(), stream.increments().size(),
      static_cast<int>(Seconds(heal_at - warm)) + kBefore - 10, fault_seconds, a.lost, a.once, a.twice, a.more,
      lag_at_heal, caught_up ? Fixed(Seconds(lag_zero_at - heal_at)) + " s" : std::string("not reached"));
  if (sc.peer == Peer::kAccount || sc.fault != Fault::kBlackHole) {
    // The messages of the users with a row, which need no account service.
    const double before = (applied_fault - applied_warm) / Seconds(fault_at - warm);
    const double during = (applied_heal - applied_fault) / Seconds(heal_at - fault_at);
    figures += "; messages of users with a row applied: " + Fixed(before) + "/s before, " + Fixed(during) +
               "/s during the fault (" + Fixed(before > 0 ? during / before : 0.0, 2) + " of before; " +
               Fixed(sc.rate * (1 - sc.new_users)) + "/s produced)";
  }
  figures += "; first line after the fault: " + Shown(log.First(fault_at, stop_at), fault_at);
  figures += "; first line naming " + peer_address + ": " + Shown(log.First(fault_at, stop_at, peer_address), fault_at);
  figures += "; first naming it after the heal: " + Shown(log.First(heal_at, stop_at, peer_address), heal_at);
  std::cout << figures << std::endl;

  std::string examples;
  for (const auto& e : a.examples) examples += "\n  " + e;
  if (sc.exactly_once) {
    EXPECT_EQ(a.lost, 0) << "messages lost" << examples;
    EXPECT_EQ(a.twice + a.more, 0) << "messages applied more than once" << examples;
  } else {
    // Without the record, a write cut off after it was sent is not tried
    // again (a repeat could count twice): it may or may not have landed, and
    // the service says so, once per such write. Nothing else may be lost.
    const int unknown = log.Count(kUnknownOutcomeLine);
    std::cout << "netfault figures: " << sc.name << ": " << unknown << " writes of unknown outcome logged" << std::endl;
    EXPECT_LE(a.lost, unknown) << "messages lost beyond the writes logged as of unknown outcome" << examples;
  }
  if (HasFailure()) {
    std::cout << "service output:\n" << service.Out().substr(0, 20000) << "\nservice log (tail):\n";
    std::string err = service.Err();
    std::cout << err.substr(err.size() > 30000 ? err.size() - 30000 : 0) << std::endl;
  }
}

// The database's link drops every packet for 45 s while the stream runs: the
// statements in flight get no answer and no reset.
TEST_F(NetFault, DatabaseBlackHole) {
  Run({"DatabaseBlackHole", Peer::kDatabase, Fault::kBlackHole, 45, 200});
}

// The same without the applied-message record: a statement cut off by its
// read time-out has an unknown outcome and is not tried again; only such
// writes, each with its line, may be lost (kernel retransmission may still
// land them after the heal).
TEST_F(NetFault, DatabaseBlackHoleWithoutExactlyOnce) {
  Run({"DatabaseBlackHoleWithoutExactlyOnce", Peer::kDatabase, Fault::kBlackHole, 45, 200, 0, false});
}

// The account service's link drops every packet for 45 s while half the
// messages come from new users, whom it completes.
TEST_F(NetFault, AccountBlackHoleWithNewUsers) {
  Run({"AccountBlackHoleWithNewUsers", Peer::kAccount, Fault::kBlackHole, 45, 200, 0.5});
}

// 5 % of the packets each way on the database's link dropped for 60 s.
TEST_F(NetFault, DatabaseLinkLosesFivePercent) {
  Run({"DatabaseLinkLosesFivePercent", Peer::kDatabase, Fault::kLoss, 60, 300});
}

// 50 ms +- 10 ms each way on the database's path for 45 s.
TEST_F(NetFault, DatabaseLinkDelayed) { Run({"DatabaseLinkDelayed", Peer::kDatabase, Fault::kDelay, 45, 300}); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The lab is built before any thread starts: the process moves into the
  // service's namespace, and every thread and child after it with it.
  if (!::testing::GTEST_FLAG(list_tests)) g_lab = Lab::Create(&g_lab_error);
  int rc = RUN_ALL_TESTS();
  g_lab.reset();
  return rc;
}
