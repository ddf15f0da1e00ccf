// The router's name matching and counting, and the throughput report.

#include "app/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/throughput.h"
#include "mock_cluster.h"

namespace {

using namespace std::chrono_literals;

// Drives app::Router with small handler tables and checks which handler a topic reaches, what
// result comes back and whether app::counter moves, then tests the throughput report that prints
// this counter. A topic loses the configured prefix, if it has it, and the remaining name is
// looked up exactly. The counter and the last-time texts are shared by the whole process and keep
// their values between tests, so tests compare with a count taken beforehand instead of a fixed
// number.
kafka::Message msgOf(const std::string& topic) {
  kafka::Message m;
  m.Topic = topic;
  return m;
}

// A table whose handlers say which one ran.
struct Recorder {
  std::vector<std::string> calls;
  app::RoutingTable table() {
    app::RoutingTable t;
    for (const char* name : {"login", "login2", "enterexit", "promotion"}) {
      // The handlers keep a pointer to this Recorder, so it has to stay in place and outlive each
      // router built from its table.
      t[name] = [this, name](const kafka::Message&) {
        calls.push_back(name);
        return app::HandlerResult{true, utils::Status::Ok()};
      };
    }
    return t;
  }
};

TEST(RouterTest, PrefixIsRemovedOnceAndNamesMatchExactly) {
  struct Case {
    std::string prefix, topic, handler;  // handler empty: none
  } cases[] = {
      {"dev_", "dev_login", "login"},
      {"dev_", "login", "login"},  // without the prefix
      {"dev_", "dev_login2", "login2"},
      {"dev_", "dev_enterexit", "enterexit"},
      {"dev_", "dev_promotion", "promotion"},
      {"dev_", "dev_Login", ""},
      {"dev_", "dev_login ", ""},
      {"dev_", "dev_dev_login", ""},  // becomes dev_login
      {"dev_", "dev_", ""},
      {"dev_", "prod_login", ""},
      {"", "login", "login"},
      {"", "dev_login", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case, so the calls checked below come from this topic alone.
    Recorder rec;
    app::Router router(c.prefix, rec.table());
    int64_t before = app::counter.Get();
    app::HandlerResult r = router(msgOf(c.topic));
    // The runner's routing predicate agrees with the router on every name.
    EXPECT_EQ(router.AsRoutes()(c.topic), !c.handler.empty()) << c.prefix << "|" << c.topic;
    // The predicate has been asked by now as well, so one that ran or counted the handler itself
    // would show up here as a second call or a second count.
    if (c.handler.empty()) {
      EXPECT_TRUE(rec.calls.empty()) << c.prefix << "|" << c.topic;
      // A topic without a handler is no error, but it is not reported as finished either: no
      // commit, no error and no count.
      EXPECT_FALSE(r.commit) << c.topic;
      EXPECT_TRUE(r.error.ok()) << c.topic;
      EXPECT_EQ(app::counter.Get(), before) << c.topic;
    } else {
      EXPECT_EQ(rec.calls, std::vector<std::string>{c.handler}) << c.prefix << "|" << c.topic;
      EXPECT_TRUE(r.commit);
      EXPECT_EQ(app::counter.Get(), before + 1) << c.topic;
    }
  }
}

TEST(RouterTest, TheFlagOfAFinishedMessageCountsAndTheResultPassesUnchanged) {
  using utils::Code;
  struct Case {
    bool commit;
    const char* error;  // null: none
    Code code = Code::kUnknown;
    bool repeatable = false;
    // Members are initialised in order, so the default can read commit, and a case names this
    // value only where the two differ. A committed result still goes uncounted when its code is
    // kUnavailable or kAborted, or when it is kUnknownOutcome and repeatable; the same outcome
    // without repeatable counts.
    bool counted = commit;  // a message the runner handles again is not done with
  } cases[] = {{true, nullptr},
               {true, "boom"},
               {false, "bad"},
               {false, nullptr},
               {true, "away", Code::kUnavailable, false, false},
               {true, "rolled back", Code::kAborted, false, false},
               {true, "lost after send", Code::kUnknownOutcome, true, false},
               {true, "lost after send", Code::kUnknownOutcome, false, true}};
  for (const auto& c : cases) {
    app::Router router("", {{"login", [&](const kafka::Message&) {
                               return app::HandlerResult{
                                   c.commit, c.error ? utils::Status::WithCode(c.code, c.error) : utils::Status::Ok(),
                                   c.repeatable};
                             }}});
    int64_t before = app::counter.Get();
    // Goes through AsHandler, where the test above calls the router directly, so this form has to
    // count and pass results on by the same rules.
    app::HandlerResult r = router.AsHandler()(msgOf("login"));
    EXPECT_EQ(r.commit, c.commit);
    EXPECT_EQ(r.error.message(), c.error ? c.error : "");
    EXPECT_EQ(r.error.code(), c.error ? c.code : Code::kOk);
    EXPECT_EQ(r.repeatable, c.repeatable);
    EXPECT_EQ(app::counter.Get(), before + (c.counted ? 1 : 0)) << (c.error ? c.error : "");
  }
}

TEST(RouterTest, UnknownTopicLogsNothing) {
  // The argument is the descriptor: 2 for standard error and 1 for standard output. With an empty
  // table, every topic is unknown.
  testkafka::StdoutCapture err(2);
  testkafka::StdoutCapture out(1);
  app::Router router("dev_", {});
  app::HandlerResult r = router(msgOf("dev_other"));
  EXPECT_FALSE(r.commit);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(out.Text(), "");
}

TEST(RouterTest, ServiceTableHasTheFourTopics) {
  auto t = app::ServiceRoutes();
  ASSERT_EQ(t.size(), 4u);
  for (const char* name : {"login", "login2", "enterexit", "promotion"}) {
    // The count guards at(), which would throw for a missing name, and the second half rejects an
    // empty function. Together with the size of four this leaves no room for a fifth topic.
    EXPECT_TRUE(t.count(name) && t.at(name)) << name;
  }
}

TEST(ThroughputTest, ReportLine) {
  // The rate is the growth since the previous count divided by 60 in whole numbers: 1230 - 0 gives
  // 20, 59 gives 0, and an unchanged 1230 gives 0.
  EXPECT_EQ(app::throughputLine(1230, 0, "", ""),
            "processed: 1230 (20/s), lastTimeLogin: , lastTimeEnterExit: ");
  EXPECT_EQ(app::throughputLine(59, 0, "", ""), "processed: 59 (0/s), lastTimeLogin: , lastTimeEnterExit: ");
  EXPECT_EQ(app::throughputLine(1230, 1230, "2021-03-02 10:00:00", "2021-03-02 10:01:00"),
            "processed: 1230 (0/s), lastTimeLogin: 2021-03-02 10:00:00, lastTimeEnterExit: 2021-03-02 10:01:00");
}

TEST(ThroughputTest, LastTextIsReplacedWhole) {
  app::LastText t;
  EXPECT_EQ(t.Get(), "");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string v = t.Get();
      // Empty is allowed because the reader may come before the first Set. Any mixture of the two
      // texts, or a wrong length, fails.
      ASSERT_TRUE(v.empty() || v == std::string(40, 'a') || v == std::string(3, 'b')) << v;
    }
  });
  // The last i is 19999, which is odd, so the 40 letters are what has to remain at the end.
  for (int i = 0; i < 20000; ++i) t.Set(i % 2 ? std::string(40, 'a') : std::string(3, 'b'));
  stop = true;
  reader.join();
  EXPECT_EQ(t.Get(), std::string(40, 'a'));
}

// Short texts and long ones, replaced by several writers at once:
// every read is one of them whole, and the last one set stays.
TEST(ThroughputTest, LastTextIsOneWholeTextUnderSeveralWriters) {
  const std::vector<std::string> texts = {
      "",
      "2021-03-02 10:00:00",
      std::string(55, 'c'),
      std::string(56, 'd'),
      std::string(57, 'e'),
      std::string(4096, 'f'),
      "2021-03-02 10:00:0\xff\xc3 \xe4\xb8\x80",  // bytes as they come, UTF-8 or not
      std::string("2021-03-02\0", 11),          // the same bytes and a zero: another text
      "2021-03-02",
      std::string(8, 'g'),
      std::string("gggggggg\0", 9),
  };
  app::LastText t;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // The reader goes on until it has made 1,000 reads, even if the writers are done before it
    // gets going.
    while (!stop || reads < 1000) {
      std::string v = t.Get();
      ++reads;
      ASSERT_NE(std::find(texts.begin(), texts.end(), v), texts.end()) << v.size();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // There are 11 texts and 3 shares no factor with 11, so each writer passes through all of
      // them (writer 0 takes 0, 3, 6, 9, 1 and so on). The offset w makes the writers start at
      // different ones.
      for (int i = 0; i < 20000; ++i) t.Set(texts[(i * 3 + w) % texts.size()]);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  // The order matters: a text ending in a zero byte is followed by the same text without it, and
  // later the other way round. A comparison that stopped at the zero would take them for equal and
  // keep the old one.
  for (const std::string& text : texts) {
    t.Set(text);
    EXPECT_EQ(t.Get(), text);
    t.Set(text);  // the same again changes nothing
    EXPECT_EQ(t.Get(), text);
  }
}

TEST(ThroughputTest, ReportWritesTheCountEveryPeriodUntilTheContextEnds) {
  testkafka::StdoutCapture err(2);
  app::lastTimeLogin.Set("2021-03-02 10:00:00");
  app::lastTimeEnterExit.Set("2021-03-02 09:59:59");
  // Makes the total at least 120, so the first rate cannot be 0 and differs from that of the
  // second line. The total is read before the reporting thread starts, and nothing may count after
  // that.
  app::counter.Add(120);
  const int64_t total = app::counter.Get();
  auto ctx = kafka::NewContext();
  std::thread t([&] { app::report(ctx, 100ms); });
  ASSERT_TRUE(err.WaitFor("processed: ", 30s));
  // The first line counts everything since start; the next ones nothing new.
  ASSERT_TRUE(testkafka::Eventually([&] { return err.Lines("processed: ").size() >= 2; }, 30s));
  // The report returns only once the context ends, so cancelling has to come before the join. The
  // lines are collected after it, when no more can be added.
  ctx->Cancel();
  t.join();
  auto lines = err.Lines("processed: ");
  // The rate is still the total divided by 60, although the period here is 100 ms: the divisor
  // does not follow the period.
  EXPECT_NE(lines[0].find("processed: " + std::to_string(total) + " (" + std::to_string(total / 60) +
                          "/s), lastTimeLogin: 2021-03-02 10:00:00, lastTimeEnterExit: 2021-03-02 09:59:59"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("processed: " + std::to_string(total) + " (0/s)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("\tINFO\t"), std::string::npos) << lines[0];
}

}  // namespace
