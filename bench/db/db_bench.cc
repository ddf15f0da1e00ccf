// Point UPDATE by primary key: statements per second through the statement
// builder and its pool, next to a bare Connector/C loop, both with the same
// number of threads on the same private MariaDB server.
//
//   db_bench [--threads 16] [--seconds 1] [--rounds 10] [--rows 10000] [--verbose 1]

#include <mariadb/mysql.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/sql_builder.h"
#include "mariadb_server.h"

namespace {

// Starts a server, fills one table, then times pairs of phases, one phase for each of two body
// types that share the shape Prepare, Run, Finish. RunPhase is a template over that shape, so both
// sides go through the same thread start, clock and counting code. Each worker keeps the context
// Prepare gave it, while the counters, the flags and the builder side's database handle are
// shared. main averages the phases, takes the median of the per-pair ratios, and lets the failures
// summed over all phases decide the exit code.
struct Options {
  int threads = 16;
  double seconds = 1;
  int rounds = 10;
  int rows = 10000;
  bool verbose = false;
};

using Clock = std::chrono::steady_clock;

// Counts only the calling thread's CPU time, so each worker must call it for itself; time blocked
// waiting for the server's reply is left out.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Phase {
  double per_second = 0;
  double cpu_us_per_statement = 0;  // client CPU time, all threads
};

// Runs body on every thread until the time is up.
template <class Body>
Phase RunPhase(const Options& o, Body body, std::atomic<long>& errors) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> done{0};
  std::atomic<long> cpu_ns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      // The seed depends only on t, so a thread draws the same id sequence in every phase and for
      // both bodies.
      std::mt19937 rng(1234 + t);
      std::uniform_int_distribution<int> pick(1, o.rows);
      auto ctx = body.Prepare(t);
      while (!go.load()) std::this_thread::yield();
      // Read after the wait for go, so neither connecting nor the yield loop is charged to the
      // statements.
      double cpu0 = ThreadCpuSeconds();
      long n = 0;
      // Relaxed order is enough because the flag publishes no data; the totals are read only after
      // join.
      while (!stop.load(std::memory_order_relaxed)) {
        // A failed statement still adds to n, so the rate counts attempts and errors tells how
        // many went wrong.
        if (!body.Run(ctx, pick(rng))) errors++;
        ++n;
      }
      cpu_ns += static_cast<long>((ThreadCpuSeconds() - cpu0) * 1e9);
      done += n;
      body.Finish(ctx);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connections made
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  // Taken before the joins, so closing connections does not lengthen it, and measured because a
  // sleep may overrun o.seconds.
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  Phase p;
  p.per_second = done.load() / elapsed;
  // Nanoseconds over 1e3 are microseconds: 2e9 ns for 40000 statements gives 50.
  p.cpu_us_per_statement = done.load() > 0 ? cpu_ns.load() / 1e3 / done.load() : 0;
  return p;
}

struct Bare {
  const testdb::MariaDB* srv;
  MYSQL* Prepare(int) const {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, srv->host().c_str(), srv->user().c_str(), srv->pass().c_str(), "bench",
                            srv->port(), nullptr, 0)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(m));
      std::exit(1);
    }
    return m;
  }
  bool Run(MYSQL* m, int id) const {
    char sql[128];
    int n = std::snprintf(sql, sizeof sql,
                          "UPDATE bench.users SET `n`=`n`+1,`name`='bench' WHERE id=%d", id);
    // The server reports changed rows, not matched ones; n+1 changes the row every time, so 1
    // means the id was found even when name already holds 'bench'.
    return mysql_real_query(m, sql, n) == 0 && mysql_affected_rows(m) == 1;
  }
  void Finish(MYSQL* m) const { mysql_close(m); }
};

struct Builder {
  db::Database* h;
  // No per-thread state is needed, as all threads share h; the 0 only gives RunPhase a context to
  // pass around.
  int Prepare(int) const { return 0; }
  bool Run(int, int id) const {
    db::SBResult r = db::Update()
                         .DB(h)
                         .Table("bench.users")
                         .AddValue("n", db::IncVal{1, ""})
                         .AddValue("name", "bench")
                         .Where("id=?")
                         .Exec({id});
    return r.Success && r.Affected == 1;
  }
  void Finish(int) const {}
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read as name and value pairs, so --verbose needs a value too; an unknown name is
  // skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--threads") o.threads = std::atoi(argv[i + 1]);
    if (k == "--seconds") o.seconds = std::atof(argv[i + 1]);
    if (k == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    if (k == "--rows") o.rows = std::atoi(argv[i + 1]);
    if (k == "--verbose") o.verbose = std::atoi(argv[i + 1]) != 0;
  }
  auto srv = testdb::MariaDB::Start();
  if (!srv.ok()) {
    std::fprintf(stderr, "mariadb: %s\n", srv.status().message().c_str());
    return 1;
  }
  std::vector<std::string> setup = {
      "CREATE DATABASE bench",
      "CREATE TABLE bench.users (id INT PRIMARY KEY, n BIGINT NOT NULL DEFAULT 0, name VARCHAR(32))",
  };
  // MariaDB's Sequence engine supplies seq_1_to_10000 as rows 1 to 10000, the same range the
  // workers pick ids from.
  std::string fill = "INSERT INTO bench.users (id) SELECT seq FROM bench.seq_1_to_" + std::to_string(o.rows);
  setup.push_back(fill);
  if (auto st = (*srv)->AdminExec(setup); !st.ok()) {
    std::fprintf(stderr, "setup: %s\n", st.message().c_str());
    return 1;
  }
  auto h = db::OpenMySQL((*srv)->Settings("bench", o.threads, o.threads));
  if (!h.ok()) {
    std::fprintf(stderr, "open: %s\n", h.status().message().c_str());
    return 1;
  }
  std::printf("point UPDATE by primary key, %d threads, %d rows, %d pairs of %.1f s phases\n", o.threads,
              o.rows, o.rounds, o.seconds);
  // Short phases, alternating, and the order flipped every pair: the machine's
  // other load and the server's own background work fall on both sides alike.
  double bare_sum = 0, sb_sum = 0, bare_cpu = 0, sb_cpu = 0;
  std::vector<double> ratios;
  std::atomic<long> errors{0};
  for (int r = 0; r < o.rounds; ++r) {
    Phase bare, sb;
    if (r % 2 == 0) {
      bare = RunPhase(o, Bare{srv->get()}, errors);
      sb = RunPhase(o, Builder{h->get()}, errors);
    } else {
      sb = RunPhase(o, Builder{h->get()}, errors);
      bare = RunPhase(o, Bare{srv->get()}, errors);
    }
    if (o.verbose) {
      std::printf("pair %d: bare %.0f/s, SB %.0f/s, ratio %.3f\n", r + 1, bare.per_second, sb.per_second,
                  sb.per_second / bare.per_second);
    }
    bare_sum += bare.per_second;
    sb_sum += sb.per_second;
    bare_cpu += bare.cpu_us_per_statement;
    sb_cpu += sb.cpu_us_per_statement;
    ratios.push_back(sb.per_second / bare.per_second);
  }
  // Sorted for the median below: with 10 rounds it is index 5, the upper of the two middle ratios.
  std::sort(ratios.begin(), ratios.end());
  std::printf("bare Connector/C: %.0f statements/s, client CPU %.1f us/statement\n", bare_sum / o.rounds,
              bare_cpu / o.rounds);
  std::printf("SB over the pool: %.0f statements/s, client CPU %.1f us/statement\n", sb_sum / o.rounds,
              sb_cpu / o.rounds);
  std::printf("ratio SB/bare: %.3f (of the means), %.3f (median of the pairs); failed statements %ld\n",
              sb_sum / bare_sum, ratios[ratios.size() / 2], errors.load());
  return errors.load() == 0 ? 0 : 2;
}
