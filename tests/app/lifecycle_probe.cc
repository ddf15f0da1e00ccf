// Runs the service's lifecycle (Start with given consumption settings) over
// test topic handlers, so that tests can signal a real process.
//
//   app_lifecycle_probe BROKERS GROUP TOPIC[,TOPIC...] PREFIX CONSUMERS WORKERS [STOP_TIMEOUT_MS]
//
// Routes: "login" is handled at once; "slow" takes 1.5 s and writes
// "slow handler started" to standard output when it begins; "hang" writes
// "hang handler started" and then runs for 30 s, using the throughput texts
// and a static object of this program all the while: should exit destroy
// them under it, it writes "hang handler used a destroyed object" and aborts.
// STOP_TIMEOUT_MS is the members' stop time (default the service's).
// PROBE_BATCH_SIZE in the environment sets the batch size (exactly_once off).
// With PROBE_DB=host:port:user:dbname:pass in the environment the default
// database handle is opened there, and "tx" begins a transaction on it that
// updates row 1 of table t and then waits 60 s in a statement (writing "tx
// handler started" first).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "app/lifecycle.h"
#include "app/throughput.h"
#include "db/database.h"
#include "db/tx.h"

namespace {

// A static object that knows when exit has destroyed it. Its destructor holds
// exit back a moment, so that a thread still using it sees that.
struct Canary {
  std::atomic<bool> alive{true};
  ~Canary() {
    alive.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};
Canary canary;

void Say(const char* line) { (void)!write(STDOUT_FILENO, line, std::char_traits<char>::length(line)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s BROKERS GROUP TOPICS PREFIX CONSUMERS WORKERS [STOP_TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  app::BlockStopSignals();

  auto kc = std::make_shared<kafka::Config>();
  kc->Brokers = {argv[1]};
  kc->GroupID = argv[2];
  std::stringstream topics(argv[3]);
  for (std::string t; std::getline(topics, t, ',');) kc->Topic.push_back(t);
  app::ConsumptionSettings s;
  s.Kafka = kc;
  s.TopicPrefix = argv[4];
  s.ConsumerCount = std::atoll(argv[5]);
  s.WorkerCount = std::atoll(argv[6]);
  if (const char* size = std::getenv("PROBE_BATCH_SIZE")) s.BatchSize = std::atoll(size);

  app::LifecycleOptions o;
  o.routes = {
      {"login", [](const kafka::Message&) { return app::HandlerResult{true, utils::Status::Ok()}; }},
      {"slow",
       [](const kafka::Message&) {
         static const char line[] = "slow handler started\n";
         (void)!write(STDOUT_FILENO, line, sizeof line - 1);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         return app::HandlerResult{true, utils::Status::Ok()};
       }},
      {"hang",
       [](const kafka::Message&) {
         Say("hang handler started\n");
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (std::chrono::steady_clock::now() < end) {
           app::lastTimeLogin.Set("2024-05-01 08:00:00");
           if (!canary.alive.load() || app::lastTimeLogin.Get().empty()) {
             Say("hang handler used a destroyed object\n");
             std::abort();
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         return app::HandlerResult{true, utils::Status::Ok()};
       }},
  };
  if (const char* db_address = std::getenv("PROBE_DB")) {
    std::stringstream parts(db_address);
    std::string field[5];
    for (int i = 0; i < 4; ++i) std::getline(parts, field[i], ':');
    std::getline(parts, field[4]);  // the password, whatever it holds
    db::MySQLSettings ds;
    ds.host = field[0];
    ds.port = field[1];
    ds.user = field[2];
    ds.dbname = field[3];
    ds.pass = field[4];
    auto h = db::OpenMySQL(ds);
    if (!h.ok()) {
      std::fprintf(stderr, "probe: %s\n", h.status().message().c_str());
      return 2;
    }
    db::SetObj(std::move(h).value());
    o.routes.emplace("tx", [](const kafka::Message&) {
                          Say("tx handler started\n");
                          auto tx = db::Tx::Begin(*db::Obj());
                          if (!tx.ok()) return app::HandlerResult{false, tx.status()};
                          auto r = tx->Exec({{"UPDATE t SET n=n+1 WHERE id=1", {}}, {"DO SLEEP(60)", {}}});
                          if (!r.ok()) return app::HandlerResult{false, r.status()};
                          return app::HandlerResult{true, tx->Commit()};
                        });
  }
  if (argc == 8) o.kafka.stop_timeout = std::chrono::milliseconds(std::atoll(argv[7]));
  o.kafka.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  app::start(s, o);
  return 0;
}
