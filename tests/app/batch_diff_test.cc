// The batch path against the per-message path on one random stream: the
// same messages, produced once to the mock cluster, are consumed by the real
// runner twice, first message by message (db.batch_size 1) into one private
// MariaDB, then in batches into a second, exactly_once on both. The stream
// mixes logins crossing day boundaries, registrations, game exits with their
// tallies, promotion increments and plain updates, new users the account
// service knows and ones it does not, bad messages, repeated messages and
// messages recorded as applied before, in bursts of one user so that several
// of a user's messages come in one batch.
//
// Both runs must leave the written tables equal byte for byte, give every
// message the same outcome (applied, passed over, duplicate, failed with its
// kind) and write the same log lines per user in the same order (lines that
// name no user are compared as a whole). The seed is printed with every
// failure; PC_DIFF_SEED runs one again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/applied.h"
#include "app/router.h"
#include "cfg/mysql.h"
#include "db/database.h"
#include "kafka/consumer.h"
#include "mariadb_server.h"
#include "mock_cluster.h"
#include "schema_file.h"
#include "sync_env.h"
#include "utils/format.h"

#if __has_include("app/batch.h")
#include "app/batch.h"
#define PC_DIFF_HAS_BATCH 1
#else
#define PC_DIFF_HAS_BATCH 0
#endif

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;

constexpr int kPartitions = 4;
const char* const kTopics[] = {"login", "login2", "enterexit", "promotion"};

// ---- the stream ----

struct Pos {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  friend auto operator<=>(const Pos&, const Pos&) = default;
};

std::string Show(const Pos& p) { return utils::Sprintf("%s[%d]@%d", p.topic, p.partition, p.offset); }

struct Msg {
  Pos pos;
  uint64_t user = 0;
  std::string value;
};

// The users of a stream and the rows they start with.
struct Cast {
  std::vector<uint64_t> existing;   // rows seeded before the run
  std::vector<uint64_t> known;      // no row; the account service knows them
  std::vector<uint64_t> unknown;    // no row; the account service does not know them
  std::vector<uint64_t> registered; // registrations (login2), then their other messages
  std::vector<std::string> seed;    // statements that make the starting state
};

struct Stream {
  Cast cast;
  std::vector<Msg> messages;
  std::set<Pos> recorded;  // positions recorded as applied before the run
  std::map<std::string, std::vector<int64_t>> ends;
};

std::string Two(int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// A time text "2024-05-DD HH:MM:SS" of minute `m` counted from 2024-05-01 00:00.
std::string TimeText(int64_t m) {
  return utils::Sprintf("2024-05-%s %s:%s:00", Two(1 + m / 1440), Two(m / 60 % 24), Two(m % 60));
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  Stream Make(int count) {
    Stream s;
    Cast& c = s.cast;
    for (int i = 0; i < 14; ++i) c.existing.push_back(7100000 + i);
    // The stand-in knows 2000..2199; each seed takes a different dozen.
    const uint64_t first_known = 2000 + Pick(0, 180);
    for (int i = 0; i < 12; ++i) c.known.push_back(first_known + i);
    for (int i = 0; i < 5; ++i) c.unknown.push_back(9100000 + i);  // see Add
    for (int i = 0; i < 6; ++i) c.registered.push_back(7200000 + i);
    SeedRows(c);
    for (uint64_t u : Everyone(c)) clock_[u] = Pick(0, 3 * 1440);

    std::vector<uint64_t> all = Everyone(c);
    while (static_cast<int>(s.messages.size()) < count) {
      const uint64_t user = all[Pick(0, all.size() - 1)];
      const int burst = static_cast<int>(Pick(1, 5));
      for (int b = 0; b < burst; ++b) Add(s, user, OneValue(c, user));
    }
    return s;
  }

 private:
  uint64_t Pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
  bool Chance(int percent) { return Pick(0, 99) < static_cast<uint64_t>(percent); }

  static std::vector<uint64_t> Everyone(const Cast& c) {
    std::vector<uint64_t> v = c.existing;
    v.insert(v.end(), c.known.begin(), c.known.end());
    v.insert(v.end(), c.unknown.begin(), c.unknown.end());
    v.insert(v.end(), c.registered.begin(), c.registered.end());
    return v;
  }

  void SeedRows(Cast& c) {
    std::string rows;
    for (uint64_t u : c.existing) {
      const int64_t login = Pick(0, 2 * 1440);
      const int64_t game = Pick(0, 2 * 1440);
      rows += utils::Sprintf(
          "%s(%d, '%s', '%s', %s, %s, '%s', %d, %d, %d, %d)", rows.empty() ? "" : ",", u, TimeText(login),
          TimeText(game), Chance(50) ? "NULL" : R"('{"3":2}')", Chance(70) ? "NULL" : R"('{"1":1}')",
          TimeText(Pick(0, 1440)).substr(0, 19), Pick(0, 9), Pick(0, 9), Pick(0, 99), Pick(0, 50));
    }
    c.seed.push_back(
        "INSERT INTO promotion.users (id, lastlogintime, lastgametime, oftengames, reg_playgame, regtime, ad_today, "
        "rounds_today, onlinetime, rounds) VALUES " + rows);
    // Share data for some of the new users.
    std::string share;
    for (uint64_t u : c.known) {
      if (!Chance(50)) continue;
      share += utils::Sprintf(R"(%s(%d, '{"ld":%d,"fu":%d,"stt":%d,"stg":1,"ad":%d}'))", share.empty() ? "" : ",", u,
                              Pick(0, 9), Pick(0, 3), Pick(0, 5), Pick(0, 9));
    }
    if (!share.empty()) c.seed.push_back("INSERT INTO users.share (userid, data) VALUES " + share);
    std::string home;
    for (uint64_t u : c.registered) home += utils::Sprintf("%s(%d, 'old')", home.empty() ? "" : ",", u);
    c.seed.push_back("INSERT INTO main.tusertableex (UserID, HomePage) VALUES " + home);
  }

  // The topics of a user's messages. The runner keeps the order of a
  // user's messages within a topic only, so a user's topics are ones whose
  // messages give the same row in any order across topics: a login and a
  // game exit both write onlinetime_today, and a row a new user's first
  // message creates would miss the updates of another topic that came
  // before it.
  enum Family { kLoginPromotion, kGamePromotion, kLoginOnly, kGameOnly, kNoRow, kRegistration };
  Family FamilyOf(const Cast& c, uint64_t user) const {
    auto index = [](const std::vector<uint64_t>& v, uint64_t u) {
      auto it = std::find(v.begin(), v.end(), u);
      return it == v.end() ? -1 : static_cast<int>(it - v.begin());
    };
    if (int i = index(c.existing, user); i >= 0) return i % 2 ? kGamePromotion : kLoginPromotion;
    if (int i = index(c.known, user); i >= 0) return i % 2 ? kGameOnly : kLoginOnly;
    if (index(c.unknown, user) >= 0) return kNoRow;  // never gets a row: every order gives none
    return kRegistration;
  }

  // The next message of `user`, repeated or bad now and then.
  std::string OneValue(const Cast& c, uint64_t user) {
    std::string& last = last_[user];
    if (!last.empty() && Chance(8)) return last;  // the same message again
    const Family family = FamilyOf(c, user);
    if (Chance(4)) return Bad(user, family == kLoginPromotion || family == kGamePromotion);
    std::string v;
    const bool promotion = Chance(35);
    switch (family) {
      case kLoginPromotion: v = promotion ? Promotion(user) : Login(user); break;
      case kGamePromotion: v = promotion ? Promotion(user) : GameExit(user); break;
      case kLoginOnly: v = Login(user); break;
      case kGameOnly: v = GameExit(user); break;
      case kNoRow: v = promotion ? Promotion(user) : Chance(50) ? Login(user) : GameExit(user); break;
      case kRegistration: v = Registration(user); break;
    }
    last = v;
    return v;
  }

  // Minutes move on by up to a few hours: a user's messages cross days.
  std::string Now(uint64_t user) {
    int64_t& m = clock_[user];
    if (!Chance(10)) m += static_cast<int64_t>(Pick(0, 360));
    if (m >= 8 * 1440) m = 8 * 1440 - 1;
    return TimeText(m);
  }

  std::string Login(uint64_t user) {
    static const std::pair<int, int> kApps[] = {{301, 2001}, {302, 2002}, {303, 2003}, {3, 20}};
    const auto& app = kApps[Pick(0, 3)];
    return utils::Sprintf(R"({"userid":"%d","time":"%s","app_id":"%d","channel_id":"%d"})", user, Now(user),
                          app.first, app.second);
  }

  std::string GameExit(uint64_t user) {
    const std::string t = Now(user);
    const std::string regdate = Chance(30) ? t.substr(0, 10) : "2021-01-01";
    const int64_t rounds = Chance(5) ? 0 : static_cast<int64_t>(Pick(1, 4));
    return utils::Sprintf(R"({"userid":"%d","rounds":"%d","exittime":"%s","regdate":"%s","gameid":"%d","ts":"%d"})",
                          user, rounds, t, regdate, Pick(1, 6), Pick(1, 120));
  }

  std::string Promotion(uint64_t user) {
    switch (Pick(0, 5)) {
      case 0:
        return utils::Sprintf(R"({"id":%d,"__action__":"update","@+share":%d})", user, Pick(1, 3));
      case 1:
        return utils::Sprintf(R"({"id":%d,"__action__":"update","devicecode":"dev-%d"})", user, Pick(0, 3));
      case 2:
        return utils::Sprintf(R"({"id":%d,"__action__":"update","region":%d,"@+fission":1})", user, Pick(0, 40));
      case 3:
        return utils::Sprintf(R"({"id":%d,"__action__":"update","source":"\u6e20\u9053%d"})", user, Pick(0, 2));
      default:
        return utils::Sprintf(R"({"id":%d,"__action__":"update","@+ad":%d})", user, Pick(1, 4));
    }
  }

  std::string Registration(uint64_t user) {
    static const std::pair<int, int> kApps[] = {{301, 2001}, {302, 2002}, {3, 20}};
    const auto& app = kApps[Pick(0, 2)];
    const std::string t = Now(user);
    return utils::Sprintf(
        R"({"userid":%d,"appid":%d,"channelid":%d,"version":2,"devicecode":"dev-%d","actiontime":"%s",)"
        R"("regtime":"%s","regip":"1.2.3.4","phonenumber":"138","source":"%s","event":%d,"platform":2,)"
        R"("ismingamelogin":false})",
        user, app.first, app.second, Pick(0, 9), t, t, Chance(20) ? "" : "campaign-" + std::to_string(Pick(0, 3)),
        Chance(85) ? 1 + Pick(0, 6) : 8);
  }

  // Bad input of each topic, naming the user where the message can. An
  // increment by a text fails only on a row that is there: it goes only to
  // users whose row is there from the start.
  std::string Bad(uint64_t user, bool has_row) {
    switch (Pick(has_row ? 0 : 3, 6)) {
      case 0:
        return utils::Sprintf(R"({"userid":"%d","time":7,"app_id":"3"})", user);
      case 1:
        return utils::Sprintf(R"({"userid":"%d","rounds":"x","exittime":"2024-05-01 00:00:00"})", user);
      case 2:
        return utils::Sprintf(R"({"id":%d,"__action__":"update","@+ad":"many"})", user);
      case 3:
        return utils::Sprintf(R"({"id":%d,"__action__":""})", user);
      case 4:
        return utils::Sprintf(R"({"userid":"%d","rounds":"x","exittime":"2024-05-01 00:00:00"})", user);
      case 5:
        return utils::Sprintf(R"({"userid":"%d","time":7,"app_id":"3"})", user);
      default:
        return utils::Sprintf(R"({"userid":"%d","time":"2024-05-01 00:00:00")", user);  // cut short
    }
  }

  // The topic of a value: its own kind, and for a bad one a random topic.
  std::string TopicOf(const std::string& v) {
    if (v.find("\"__action__\"") != std::string::npos) return "promotion";
    if (v.find("\"actiontime\"") != std::string::npos) return "login2";
    if (v.find("\"exittime\"") != std::string::npos) return "enterexit";
    if (v.find("\"time\"") != std::string::npos) return Chance(80) ? "login" : "login2";
    return kTopics[Pick(0, 3)];
  }

  void Add(Stream& s, uint64_t user, std::string value) {
    Msg m;
    m.user = user;
    m.pos.topic = TopicOf(value);
    m.pos.partition = static_cast<int32_t>(user % kPartitions);
    auto& ends = s.ends[m.pos.topic];
    if (ends.empty()) ends.assign(kPartitions, 0);
    m.pos.offset = ends[m.pos.partition]++;
    m.value = std::move(value);
    // Game exits and increments recorded before, as another writer's
    // finished run leaves them: both paths must skip them. Not for users
    // the account service does not know: no run of theirs ever finished.
    const bool no_row_ever = user >= 9100000 && user < 9200000;
    const bool recordable =
        !no_row_ever && (m.pos.topic == "enterexit" || m.value.find("\"@+") != std::string::npos);
    if (recordable && Chance(4)) s.recorded.insert(m.pos);
    s.messages.push_back(std::move(m));
  }

  std::mt19937_64 rng_;
  std::map<uint64_t, int64_t> clock_;
  std::map<uint64_t, std::string> last_;
  std::map<uint64_t, bool> registered_;
};

// ---- what a run gives ----

// A message's final outcome as text: "applied", "passed over", "duplicate",
// or "failed(<kind>)" with its commit flag.
std::string OutcomeText(const kafka::HandlerResult& r) {
  if (r.duplicate) return r.error.ok() ? "duplicate" : "duplicate with error";
  if (r.error.ok()) return r.commit ? "applied" : "passed over";
  return utils::Sprintf("failed(kind %d, commit %d)", static_cast<int>(r.error.code()), r.commit ? 1 : 0);
}

// Final outcomes per position, as the handlers gave them to the runner.
class Outcomes {
 public:
  void Add(const kafka::Message& m, const kafka::HandlerResult& r) {
    std::lock_guard lock(mu_);
    got_[Pos{m.Topic, m.Partition, m.Offset}].push_back(OutcomeText(r));
  }
  // A batch's size, and whether it held two messages of one lane.
  void Batch(std::span<const kafka::BatchEntry> entries) {
    std::set<std::pair<int32_t, std::string>> lanes;
    bool shared = false;
    int not_ran = 0;
    for (const kafka::BatchEntry& e : entries) {
      const kafka::Message& m = *e.message;
      not_ran += e.ran ? 0 : 1;
      shared |= !lanes.insert({m.Partition, m.Topic + "/" + std::string(m.Key.begin(), m.Key.end())}).second;
    }
    std::lock_guard lock(mu_);
    ++batches_;
    largest_ = std::max(largest_, entries.size());
    shared_lane_ += shared ? 1 : 0;
    entries_ += static_cast<int>(entries.size());
    not_ran_ += not_ran;
  }
  std::string BatchFigures() {
    std::lock_guard lock(mu_);
    return utils::Sprintf("%d batches of %d entries (%d not ran), the largest %d, %d with two messages of one lane",
                          batches_, entries_, not_ran_, largest_, shared_lane_);
  }
  bool Batched() {
    std::lock_guard lock(mu_);
    return largest_ > 1 && shared_lane_ > 0;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::map<Pos, std::vector<std::string>> Take() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::map<Pos, std::vector<std::string>> got_;
  int batches_ = 0;
  size_t largest_ = 0;
  int shared_lane_ = 0;
  int entries_ = 0;
  int not_ran_ = 0;
};

bool Final(const kafka::HandlerResult& r) { return !kafka::Waits(r) && !kafka::WantsRetry(r); }

// One line of the logs: its level ("PLAIN" for the runner's own lines) and text.
struct LogLine {
  std::string level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  friend auto operator<=>(const LogLine&, const LogLine&) = default;
};

std::string Show(const LogLine& l) { return l.level + " " + l.text; }

// The service log's lines (time, level, place, text) and the runner's lines
// about messages ("[topic] handler ..."); the stack after an Error line, the
// place in the source (the two paths log from different files) and the time
// are left out.
std::vector<LogLine> ParseLines(const std::string& service_log, const std::string& runner_log) {
  static const std::regex kService(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t(\w+)\t[^\t]*\t(.*)$)");
  static const std::regex kRunner(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<LogLine> out;
  std::istringstream in(service_log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kService)) out.push_back({m[1], m[2]});
  }
  std::istringstream rin(runner_log);
  for (std::string line; std::getline(rin, line);) {
    if (std::regex_match(line, m, kRunner) && m[1].str().find("] handler ") != std::string::npos) {
      out.push_back({"PLAIN", m[1]});
    }
  }
  return out;
}

// A user's messages of one topic: the runner keeps their order, and so
// the order of their lines.
using Lane = std::pair<uint64_t, std::string>;

struct RunResult {
  std::map<Pos, std::vector<std::string>> outcomes;
  std::map<Lane, std::vector<LogLine>> lines_by_lane;        // lines of one lane, in order
  std::map<uint64_t, std::multiset<LogLine>> lines_by_user;  // a user's lines that name no topic
  std::multiset<LogLine> other_lines;                        // lines that name no user
  std::map<std::string, std::vector<std::string>> tables;
  bool finished = false;
  std::vector<std::string> records;  // promotion.consumer_applied
  std::string batches;  // how the batch path took the stream
  bool batched = false;
};

// The user a line names: by the user id in a message value or an error, or
// by the position of a skipped message; 0 when it names none of the cast.
uint64_t UserOf(const LogLine& l, const std::set<uint64_t>& users, const std::map<Pos, uint64_t>& by_pos) {
  static const std::regex kId(R"re((?:"userid":"?|"id":|user not exist: |userdata\(|share data\()(\d+))re");
  static const std::regex kSkipped(R"(skipped: (\w+)\[(\d+)\] offset (\d+))");
  std::smatch m;
  if (std::regex_search(l.text, m, kSkipped)) {
    auto it = by_pos.find(Pos{m[1], std::stoi(m[2]), std::stoll(m[3])});
    if (it != by_pos.end()) return it->second;
  }
  for (auto it = std::sregex_iterator(l.text.begin(), l.text.end(), kId); it != std::sregex_iterator(); ++it) {
    uint64_t id = std::stoull((*it)[1]);
    if (users.count(id)) return id;
  }
  return 0;
}

// ---- the two servers and the runs ----

class BatchDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    env_ = coretest::Env::Get(&why);
    if (env_ == nullptr) {
      why_ = why;
      return;
    }
    auto second = testdb::MariaDB::Start();
    if (!second.ok()) {
      why_ = "second MariaDB: " + second.status().message();
      env_ = nullptr;
      return;
    }
    second_ = std::move(second).value().release();
    std::vector<std::string> setup = testschema::SchemaStatements();
    setup.push_back(
        "INSERT INTO main.apps (app_id, channel_id, product_id, platform_id) VALUES (301, 2001, 105, 12), "
        "(302, 2002, 7, 11), (303, 2003, 9, 13)");
    if (utils::Status st = second_->AdminExec(setup); !st.ok()) {
      why_ = "schema: " + st.message();
      env_ = nullptr;
    }
  }

  void SetUp() override {
    if (env_ == nullptr) PC_SKIP_WITHOUT_PEER(why_);
    env_->Reset();
    for (const char* t : kTopics) cluster_.CreateTopic(t, kPartitions);
  }
  void TearDown() override {
    if (env_ == nullptr) return;
    app::applied::SetEnabled(false);
    // The other tests of this process find the shared server's handles.
    OpenHandles(env_->db());
  }

  // The default and the main database's handles on `server`.
  static void OpenHandles(const testdb::MariaDB& server) {
    auto h = db::OpenMySQL(server.Settings(""));
    ASSERT_TRUE(h.ok()) << h.status().message();
    db::SetObj(*h);
    auto m = db::OpenMySQL(server.Settings("main"));
    ASSERT_TRUE(m.ok()) << m.status().message();
    cfg::setMainDB(*m);
  }

  static void Prepare(const testdb::MariaDB& server, const Stream& s) {
    std::vector<std::string> st = {"DELETE FROM promotion.users", "DELETE FROM users.share",
                                   "DELETE FROM main.tusertableex", "DELETE FROM promotion.consumer_applied",
                                   "DROP TRIGGER IF EXISTS promotion.users_count_updates"};
    st.insert(st.end(), s.cast.seed.begin(), s.cast.seed.end());
    if (!s.recorded.empty()) {
      std::string rec;
      for (const Pos& p : s.recorded) {
        rec += utils::Sprintf("%s('%s', %d, %d)", rec.empty() ? "" : ",", p.topic, p.partition, p.offset);
      }
      st.push_back("INSERT INTO promotion.consumer_applied (topic, partition_no, offset_no) VALUES " + rec);
    }
    utils::Status done = server.AdminExec(st);
    ASSERT_TRUE(done.ok()) << done.message();
  }

  // Every row of the table as one text, each column QUOTE()d (NULL apart
  // from ''), in key order.
  static std::vector<std::string> Dump(const std::string& schema, const std::string& table,
                                       const std::string& order) {
    auto cols = db::Obj()->SelectOne(
        "SELECT GROUP_CONCAT(CONCAT('QUOTE(`', column_name, '`)') ORDER BY ordinal_position SEPARATOR ',') AS c "
        "FROM information_schema.columns WHERE table_schema=? AND table_name=?",
        {schema, table});
    EXPECT_TRUE(cols.ok()) << cols.status().message();
    if (!cols.ok()) return {};
    auto rows = db::Obj()->Select("SELECT CONCAT_WS(',', " + cols->Get("c") + ") AS r FROM " + schema + "." +
                                  table + " ORDER BY " + order);
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.Get("r"));
    }
    return out;
  }

  // The stream through the runner into `server`, in batches of up to
  // `batch_size` (1: message by message).
  RunResult Consume(const testdb::MariaDB& server, const Stream& s, int batch_size, const std::string& group) {
    RunResult run;
    Prepare(server, s);
    OpenHandles(server);
    app::applied::SetEnabled(true);

    Outcomes outcomes;
    app::Router router("", app::ServiceRoutes());
    kafka::ConsumerHandler routed = router.AsHandler();
    kafka::Options o;
    o.connect_timeout = 5s;
    o.stop_timeout = 10s;
    o.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
    o.routes = router.AsRoutes();
#if PC_DIFF_HAS_BATCH
    if (batch_size > 1) {
      kafka::BatchHandler folded = app::batch::MakeHandler(router, "", app::ServiceRoutes());
      o.batch_size = batch_size;
      o.batch_linger = 5ms;
      o.batch_handler = [folded, &outcomes](std::span<kafka::BatchEntry> entries) {
        folded(entries);
        outcomes.Batch(entries);
        // As the runner takes them: a lane's entries after one it did not
        // finish count as not ran.
        std::set<std::pair<int32_t, std::string>> stopped;
        for (const kafka::BatchEntry& e : entries) {
          const kafka::Message& m = *e.message;
          std::pair<int32_t, std::string> lane{m.Partition, m.Topic + "/" + std::string(m.Key.begin(), m.Key.end())};
          if (stopped.count(lane)) continue;
          if (!e.ran || !Final(e.result)) {
            stopped.insert(lane);
            continue;
          }
          outcomes.Add(m, e.result);
        }
      };
    }
#else
    (void)batch_size;
#endif
    kafka::ConsumerHandler handler = [routed, &outcomes](const kafka::Message& m) {
      kafka::HandlerResult r = routed(m);
      if (Final(r)) outcomes.Add(m, r);
      return r;
    };

    testkafka::StdoutCapture service_log(2);
    testkafka::StdoutCapture runner_log(1);
    {
      kafka::Config c;
      c.Brokers = {cluster_.Bootstrap()};
      c.GroupID = group;
      c.Topic = {std::begin(kTopics), std::end(kTopics)};
      auto ctx = kafka::NewContext();
      auto consumer = kafka::RunNewConsumer(ctx, c, handler, 8, o);
      EXPECT_TRUE(consumer.ok()) << consumer.status().message();
      if (!consumer.ok()) return run;
      // A message passed over (a bad one) is committed only with a later
      // one of its partition: the run ends once every message has finished.
      run.finished = Eventually([&] { return outcomes.Count() >= s.messages.size(); }, 90s);
      ctx->Cancel();
      EXPECT_TRUE((*consumer)->WaitStopped(20s));
    }
    app::applied::SetEnabled(false);

    run.outcomes = outcomes.Take();
    run.batches = outcomes.BatchFigures();
    run.batched = outcomes.Batched();
    std::set<uint64_t> users;
    std::map<Pos, uint64_t> by_pos;
    for (const Msg& m : s.messages) {
      users.insert(m.user);
      by_pos[m.pos] = m.user;
    }
    for (LogLine& l : ParseLines(service_log.Text(), runner_log.Text())) {
      const uint64_t u = UserOf(l, users, by_pos);
      if (u == 0) {
        run.other_lines.insert(std::move(l));
        continue;
      }
      // The topic: the runner's line names it; a line with the message's
      // value (its start: long values are cut) tells it when one topic of
      // the user has such a value.
      std::set<std::string> topics;
      if (l.text.starts_with("[")) topics.insert(l.text.substr(1, l.text.find(']') - 1));
      if (topics.empty() || topics.count("ERROR") || topics.count("INFO")) {
        topics.clear();
        for (const Msg& m : s.messages) {
          if (m.user == u && l.text.find(m.value.substr(0, 48)) != std::string::npos) topics.insert(m.pos.topic);
        }
      }
      if (topics.size() == 1) {
        run.lines_by_lane[{u, *topics.begin()}].push_back(std::move(l));
      } else {
        run.lines_by_user[u].insert(std::move(l));
      }
    }
    run.tables["promotion.users"] = Dump("promotion", "users", "id");
    run.tables["main.tusertableex"] = Dump("main", "tusertableex", "UserID");
    run.records = Dump("promotion", "consumer_applied", "topic, partition_no, offset_no");
    return run;
  }

  static coretest::Env* env_;
  static testdb::MariaDB* second_;
  static std::string why_;
  testkafka::MockCluster cluster_;
};

coretest::Env* BatchDiffTest::env_ = nullptr;
testdb::MariaDB* BatchDiffTest::second_ = nullptr;
std::string BatchDiffTest::why_;

uint64_t SeedOfRun() {
  if (const char* s = std::getenv("PC_DIFF_SEED"); s != nullptr && *s) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

template <class T>
std::string Join(const std::vector<T>& v) {
  std::string out;
  for (const auto& x : v) {
    out += "\n    ";
    if constexpr (std::is_same_v<T, LogLine>) {
      out += Show(x);
    } else {
      out += x;
    }
  }
  return out.empty() ? "\n    (none)" : out;
}

// Each difference once, with what both runs gave.
void Compare(const Stream& s, const RunResult& one, const RunResult& batch) {
  EXPECT_TRUE(one.finished) << "the per-message run did not finish every message";
  EXPECT_TRUE(batch.finished) << "the batch run did not finish every message";
  std::map<Pos, const Msg*> msgs;
  for (const Msg& m : s.messages) msgs[m.pos] = &m;
  int outcome_diffs = 0;
  for (const auto& [pos, m] : msgs) {
    auto a = one.outcomes.count(pos) ? one.outcomes.at(pos) : std::vector<std::string>{};
    auto b = batch.outcomes.count(pos) ? batch.outcomes.at(pos) : std::vector<std::string>{};
    EXPECT_EQ(a.size(), 1u) << Show(pos) << " finished " << a.size() << " times message by message: " << m->value;
    if (a != b && ++outcome_diffs <= 10) {
      ADD_FAILURE() << "outcome of " << Show(pos) << " (user " << m->user << ") " << m->value
                    << "\n  message by message:" << Join(a) << "\n  in batches:" << Join(b);
    }
  }
  EXPECT_EQ(outcome_diffs, 0) << "messages with another outcome in batches";

  std::set<Lane> lanes;
  for (const auto& [k, l] : one.lines_by_lane) lanes.insert(k);
  for (const auto& [k, l] : batch.lines_by_lane) lanes.insert(k);
  for (const Lane& k : lanes) {
    auto a = one.lines_by_lane.count(k) ? one.lines_by_lane.at(k) : std::vector<LogLine>{};
    auto b = batch.lines_by_lane.count(k) ? batch.lines_by_lane.at(k) : std::vector<LogLine>{};
    EXPECT_EQ(a, b) << "log lines of user " << k.first << " on " << k.second << "\n  message by message:" << Join(a)
                    << "\n  in batches:" << Join(b);
  }
  std::set<uint64_t> users;
  for (const auto& [u, l] : one.lines_by_user) users.insert(u);
  for (const auto& [u, l] : batch.lines_by_user) users.insert(u);
  for (uint64_t u : users) {
    auto a = one.lines_by_user.count(u) ? one.lines_by_user.at(u) : std::multiset<LogLine>{};
    auto b = batch.lines_by_user.count(u) ? batch.lines_by_user.at(u) : std::multiset<LogLine>{};
    EXPECT_EQ(a, b) << "log lines of user " << u << " (of any of its topics)\n  message by message:"
                    << Join(std::vector<LogLine>(a.begin(), a.end()))
                    << "\n  in batches:" << Join(std::vector<LogLine>(b.begin(), b.end()));
  }
  EXPECT_EQ(one.other_lines, batch.other_lines)
      << "lines naming no user\n  message by message:"
      << Join(std::vector<LogLine>(one.other_lines.begin(), one.other_lines.end())) << "\n  in batches:"
      << Join(std::vector<LogLine>(batch.other_lines.begin(), batch.other_lines.end()));

  // The batch path records every message it folds, logins too, which the
  // per-message path does not: every record of the per-message run must be
  // there after the batch run, which records only the stream's positions.
  {
    std::vector<std::string> missing, stray;
    // The dumps come in key order (offsets as numbers), not in the order of
    // their texts that set_difference needs: "'10'" sorts before "'9'".
    const std::set<std::string> ones(one.records.begin(), one.records.end());
    const std::set<std::string> batched(batch.records.begin(), batch.records.end());
    std::set_difference(ones.begin(), ones.end(), batched.begin(), batched.end(), std::back_inserter(missing));
    std::map<std::string, std::string> known;  // record -> the message's value
    for (const Msg& m : s.messages) {
      known[utils::Sprintf("'%s','%d','%d'", m.pos.topic, m.pos.partition, m.pos.offset)] = m.value;
    }
    for (std::string& r : missing) r += " " + known[r];
    for (const std::string& r : batched) {
      if (known.count(r) == 0) stray.push_back(r);
    }
    EXPECT_TRUE(missing.empty()) << "records of the per-message run missing after the batch run:" << Join(missing);
    EXPECT_TRUE(stray.empty()) << "records of no message of the stream:" << Join(stray);
  }
  for (const auto& [table, rows] : one.tables) {
    const auto& other = batch.tables.at(table);
    EXPECT_EQ(rows.size(), other.size()) << table << " row count";
    std::vector<std::string> a, b;
    // As texts, in the order set_difference needs (the dumps are in key order).
    const std::multiset<std::string> x(rows.begin(), rows.end()), y(other.begin(), other.end());
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(a));
    std::set_difference(y.begin(), y.end(), x.begin(), x.end(), std::back_inserter(b));
    EXPECT_TRUE(a.empty() && b.empty()) << table << " differs\n  message by message only:" << Join(a)
                                        << "\n  in batches only:" << Join(b);
  }
}

TEST_F(BatchDiffTest, BatchesGiveTheRowsOutcomesAndLinesOfOneMessageAtATime) {
  const uint64_t seed = SeedOfRun();
  SCOPED_TRACE(utils::Sprintf("seed %d (PC_DIFF_SEED=%d runs it again)", seed, seed));
  Stream s = Generator(seed).Make(500);
  {
    testkafka::Producer p(cluster_.Bootstrap());
    for (const Msg& m : s.messages) p.Send(m.pos.topic, m.pos.partition, m.value, std::to_string(m.user));
  }
  RunResult one = Consume(env_->db(), s, 1, "diff-one");
  RunResult batch = Consume(*second_, s, PC_DIFF_HAS_BATCH ? 64 : 1, "diff-batch");

  std::map<std::string, int> tally;
  for (const auto& [pos, o] : one.outcomes) {
    for (const auto& t : o) ++tally[t];
  }
  std::cout << "seed " << seed << ": " << s.messages.size() << " messages, " << s.recorded.size()
            << " recorded before; message by message:";
  for (const auto& [t, n] : tally) std::cout << " " << t << " " << n << ";";
  size_t lines = one.other_lines.size();
  for (const auto& [u, l] : one.lines_by_user) lines += l.size();
  for (const auto& [k, l] : one.lines_by_lane) lines += l.size();
  std::cout << " " << lines << " lines, " << one.other_lines.size() << " naming no user; in batches: "
            << batch.batches << std::endl;
#if PC_DIFF_HAS_BATCH
  EXPECT_TRUE(batch.batched) << "the batch path never took several messages, or never two of one lane: "
                             << batch.batches;
#endif
  Compare(s, one, batch);
}

}  // namespace
