// The runner against librdkafka's mock cluster: delivery, order and bounds
// of the work in flight, marking by the handler's flag, topics no handler
// takes, records reused for later messages.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>

#include "consumer_fixture.h"
#include "dead_letter_fixture.h"

namespace consumer_test {
namespace {

TEST_F(ConsumerTest, DeliversEveryMessageAndCommitsMarkedOffsets) {
  cluster_.CreateTopic("deliver", 3);
  testkafka::Producer p(cluster_.Bootstrap());
  std::set<std::tuple<int32_t, int64_t, std::string, std::string>> want;
  for (int i = 0; i < 30; ++i) {
    std::string value = "{\"n\":" + std::to_string(i) + "}";
    std::string key = "k" + std::to_string(i);
    p.Send("deliver", i % 3, value, key);
    want.emplace(i % 3, i / 3, value, key);
  }

  std::mutex mu;
  std::set<std::tuple<int32_t, int64_t, std::string, std::string>> got;
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-deliver", "deliver"), [&](const kafka::Message& m) {
    EXPECT_EQ(m.Topic, "deliver");
    std::lock_guard<std::mutex> l(mu);
    got.emplace(m.Partition, m.Offset, std::string(m.Value.begin(), m.Value.end()),
                std::string(m.Key.begin(), m.Key.end()));
    return ok();
  }, 4);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return got.size() == want.size();
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got, want);
  }
  // The client commits the marked positions on its own while the member runs.
  EXPECT_TRUE(Eventually([&] { return committed("g-deliver", "deliver", 3) == std::vector<int64_t>{10, 10, 10}; }));

  EXPECT_EQ(out_.Lines("[DEBUG] [g-deliver] run consumer").size(), 1u);
  EXPECT_EQ(out_.Lines("[INFO] [g-deliver] kafka consumer rebalance: "
                       "&{rebalance OK map[deliver:[0 1 2]] map[] map[deliver:[0 1 2]]}")
                .size(),
            1u)
      << out_.Text();
  stop(ctx, c);
  EXPECT_EQ(out_.Lines("[INFO] [g-deliver] kafka consumer stop").size(), 1u);
  EXPECT_EQ(out_.Lines("[INFO] [g-deliver] kafka consumer rebalance: "
                       "&{rebalance start map[] map[] map[deliver:[0 1 2]]}")
                .size(),
            1u)
      << out_.Text();
}

TEST_F(ConsumerTest, OneWorkerHandlesMessagesOneAfterAnotherInOrder) {
  cluster_.CreateTopic("order", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 40; ++i) p.Send("order", 0, std::to_string(i));

  InFlight inflight;
  std::mutex mu;
  std::vector<int64_t> seen;
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-order", "order"), [&](const kafka::Message& m) {
    inflight.Enter();
    // Later messages finish faster: with more than one worker they would overtake.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (40 - m.Offset)));
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(m.Offset);
    }
    inflight.Leave();
    return ok();
  }, 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() == 40;
  }));
  stop(ctx, c);
  std::vector<int64_t> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(inflight.Max(), 1);
}

TEST_F(ConsumerTest, NeverMoreThanWorkerCountInFlight) {
  cluster_.CreateTopic("bound", 3);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 30; ++i) p.Send("bound", i % 3, "{}");

  InFlight inflight;
  std::atomic<int> done{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-bound", "bound"), [&](const kafka::Message& m) {
    inflight.Enter();
    // The first message of each partition waits for the other two, so that
    // the three lanes are seen running at once however the machine is loaded.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (m.Offset == 0 && inflight.Current() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    inflight.Leave();
    ++done;
    return ok();
  }, 3);
  ASSERT_TRUE(Eventually([&] { return done == 30; }));
  stop(ctx, c);
  EXPECT_EQ(inflight.Max(), 3);
  EXPECT_EQ(committed("g-bound", "bound", 3), (std::vector<int64_t>{10, 10, 10}));
}

TEST_F(ConsumerTest, FlagFalseLeavesOffsetUnmarkedUntilALaterMark) {
  cluster_.CreateTopic("flag", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (const char* v : {"yes", "yes", "no"}) p.Send("flag", 0, v);

  std::atomic<int> handled{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-flag", "flag"), [&](const kafka::Message& m) {
    bool commit = std::string(m.Value.begin(), m.Value.end()) == "yes";
    ++handled;
    return ok(commit);
  }, 1);
  ASSERT_TRUE(Eventually([&] { return handled == 3; }));
  // Offsets 0 and 1 are marked, 2 is passed over: the position stays at 2.
  ASSERT_TRUE(Eventually([&] { return committed("g-flag", "flag", 1) == std::vector<int64_t>{2}; }));
  std::this_thread::sleep_for(1500ms);  // more than the commit interval
  EXPECT_EQ(committed("g-flag", "flag", 1), std::vector<int64_t>{2});

  // A later mark of the partition moves the position past the unmarked one.
  p.Send("flag", 0, "yes");
  ASSERT_TRUE(Eventually([&] { return handled == 4; }));
  EXPECT_TRUE(Eventually([&] { return committed("g-flag", "flag", 1) == std::vector<int64_t>{4}; }));
  stop(ctx, c);
  EXPECT_EQ(committed("g-flag", "flag", 1), std::vector<int64_t>{4});
}

TEST_F(ConsumerTest, ThePositionNeverPassesAMessageStillRunningNorMovesBack) {
  cluster_.CreateTopic("ooo", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  // Four keys, four lanes: the later messages finish first.
  for (int i = 0; i < 4; ++i) p.Send("ooo", 0, "{}", "k" + std::to_string(i));

  Gate first;
  std::atomic<int> finished{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-ooo", "ooo"), [&](const kafka::Message& m) {
    if (m.Offset == 0) first.Wait();  // the oldest message finishes last
    ++finished;
    return ok();
  }, 4);
  ASSERT_TRUE(Eventually([&] { return finished == 3; }));
  // Offset 0 still runs: nothing may be committed past it.
  std::this_thread::sleep_for(1500ms);  // more than the commit interval
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{kNoOffset});
  first.Open();
  ASSERT_TRUE(Eventually([&] { return finished == 4; }));
  ASSERT_TRUE(Eventually([&] { return committed("g-ooo", "ooo", 1) == std::vector<int64_t>{4}; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{4});
  stop(ctx, c);
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{4});
}

// A member whose routing predicate refuses a topic passes its messages over on
// the loop thread, and commits exactly what a member without the predicate
// commits whose handler returns the flag false for them: nothing of that
// topic, so a later reader that takes it gets every one of its messages.
TEST_F(ConsumerTest, ATopicTheRoutesRefuseIsPassedOverOnTheLoopThreadAndCommittedAsAnUnmarkedOne) {
  cluster_.CreateTopic("take", 2);
  cluster_.CreateTopic("skip", 2);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 20; ++i) {
    p.Send("take", i % 2, "{}", "k" + std::to_string(i));
    p.Send("skip", i % 2, "{}", "k" + std::to_string(i));
  }
  auto topics = [&](const std::string& group) {
    kafka::Config c = config(group, "take");
    c.Topic = {"take", "skip"};
    return c;
  };

  struct Seen {
    std::mutex mu;
    std::map<std::string, int> handled;  // by topic
    std::set<std::thread::id> workers;
    std::set<std::thread::id> routing;  // threads the predicate ran on
    int refused = 0;
    std::set<std::string> committedTopics;
  };
  Seen withRoutes, without;
  auto handler = [](Seen& seen, bool flagForSkip) {
    return [&seen, flagForSkip](const kafka::Message& m) {
      std::lock_guard<std::mutex> l(seen.mu);
      ++seen.handled[m.Topic];
      seen.workers.insert(std::this_thread::get_id());
      return ok(m.Topic != "skip" || flagForSkip);
    };
  };
  auto onCommitted = [](Seen& seen) {
    return [&seen](const std::string& topic, int32_t, int64_t) {
      std::lock_guard<std::mutex> l(seen.mu);
      seen.committedTopics.insert(topic);
    };
  };
  auto ctx = kafka::NewContext();
  kafka::Options routed = testOptions();
  routed.routes = [&](std::string_view topic) {
    std::lock_guard<std::mutex> l(withRoutes.mu);
    withRoutes.routing.insert(std::this_thread::get_id());
    if (topic == "skip") ++withRoutes.refused;
    return topic != "skip";
  };
  routed.on_committed = onCommitted(withRoutes);
  kafka::Options plain = testOptions();
  plain.on_committed = onCommitted(without);
  auto a = kafka::RunNewConsumer(ctx, topics("g-routes"), handler(withRoutes, false), 4, routed);
  auto b = kafka::RunNewConsumer(ctx, topics("g-plain"), handler(without, false), 4, plain);
  ASSERT_TRUE(a.ok() && b.ok());

  ASSERT_TRUE(Eventually([&] {
    std::scoped_lock l(withRoutes.mu, without.mu);
    return withRoutes.handled["take"] == 20 && withRoutes.refused == 20 && without.handled["take"] == 20 &&
           without.handled["skip"] == 20;
  })) << out_.Text();
  const std::vector<int64_t> none{kNoOffset, kNoOffset};
  for (const char* group : {"g-routes", "g-plain"}) {
    EXPECT_TRUE(Eventually([&] { return committed(group, "take", 2) == std::vector<int64_t>{10, 10}; })) << group;
  }
  ctx->Cancel();
  EXPECT_TRUE((*a)->WaitStopped(10s));
  EXPECT_TRUE((*b)->WaitStopped(10s));
  for (const char* group : {"g-routes", "g-plain"}) {
    EXPECT_EQ(committed(group, "take", 2), (std::vector<int64_t>{10, 10})) << group;
    EXPECT_EQ(committed(group, "skip", 2), none) << group;
  }
  {
    std::scoped_lock l(withRoutes.mu, without.mu);
    EXPECT_EQ(withRoutes.handled.count("skip"), 0u);
    EXPECT_EQ(withRoutes.refused, 20);
    // Decided on one thread, the loop's, never on a worker.
    ASSERT_EQ(withRoutes.routing.size(), 1u);
    EXPECT_EQ(withRoutes.workers.count(*withRoutes.routing.begin()), 0u);
    EXPECT_EQ(withRoutes.committedTopics, std::set<std::string>{"take"});
    EXPECT_EQ(without.committedTopics, std::set<std::string>{"take"});
  }
  EXPECT_TRUE(out_.Lines("handler error").empty()) << out_.Text();

  // Nothing of the refused topic was committed: a member that takes it
  // reads all of it, and nothing of the other again.
  Seen later;
  auto ctx2 = kafka::NewContext();
  auto c = start(ctx2, topics("g-routes"), handler(later, true), 4);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(later.mu);
    return later.handled["skip"] == 20;
  })) << out_.Text();
  stop(ctx2, c);
  std::lock_guard<std::mutex> l(later.mu);
  EXPECT_EQ(later.handled["take"], 0);
  EXPECT_EQ(committed("g-routes", "skip", 2), (std::vector<int64_t>{10, 10}));
}

// The loop copies a message into the record of one the workers are done
// with: a record used before must show its new message only, whatever the
// earlier one held (a longer key, headers, a value) that the new one lacks.
TEST_F(ConsumerTest, AMessageCopiedIntoARecordUsedBeforeShowsNothingOfTheEarlierOne) {
  cluster_.CreateTopic("reuse", 1);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Sent {
    std::string key;  // empty: none
    std::string value;
    Headers headers;
  };
  const std::string longKey(60, 'k');  // beyond what a lane keeps in place
  const std::vector<Sent> table = {
      {longKey, std::string(300, 'v'), {{"h1", "one"}, {"h2", ""}}},
      {"", "{}", {}},
      {"short", "", {}},
      {"", std::string(200, 'w'), {{"only", "x"}}},
      {"", "", {}},
      {longKey, "{\"n\":1}", {}},
      {"k2", "{\"n\":2}", {{"h1", "again"}}},
      {"", "last", {}},
  };

  struct Got {
    int64_t offset;
    std::string key, value;
    Headers headers;
    bool timestamped, appendTimeless;
  };
  std::mutex mu;
  std::vector<Got> got;
  auto ctx = kafka::NewContext();
  // One worker: each message is done with before the next is sent, so its
  // record goes back to the loop and carries a later message.
  auto c = start(ctx, config("g-reuse", "reuse"), [&](const kafka::Message& m) {
    Got g{m.Offset, std::string(m.Key.begin(), m.Key.end()), std::string(m.Value.begin(), m.Value.end()), {},
          m.Timestamp != std::chrono::system_clock::time_point(),
          m.BlockTimestamp == std::chrono::system_clock::time_point()};
    for (const auto& h : m.Headers) g.headers.emplace_back(h.Key, std::string(h.Value.begin(), h.Value.end()));
    std::lock_guard<std::mutex> l(mu);
    got.push_back(std::move(g));
    return ok();
  }, 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (size_t i = 0; i < table.size(); ++i) {
    const Sent& s = table[i];
    if (s.headers.empty()) {
      p.Send("reuse", 0, s.value, s.key);
    } else {
      sendWithHeaders(cluster_.Bootstrap(), "reuse", 0, s.key, s.value, s.headers);
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return got.size() == i + 1;
    })) << i << out_.Text();
  }
  stop(ctx, c);
  std::lock_guard<std::mutex> l(mu);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, static_cast<int64_t>(i));
    EXPECT_EQ(got[i].key, table[i].key);
    EXPECT_EQ(got[i].value, table[i].value);
    EXPECT_EQ(got[i].headers, table[i].headers);
    EXPECT_TRUE(got[i].timestamped);
    EXPECT_TRUE(got[i].appendTimeless);
  }
}

// A member whose handler reads no headers gives it none, but still hands
// them on to its dead-letter topic, which carries the message's own.
TEST_F(DeadLetterTest, AHandlerThatReadsNoHeadersGetsNoneUnlessTheDeadLetterTopicNeedsThem) {
  struct Case {
    std::string name;
    std::string dlt;  // empty: none
    bool headersSeen;
    int64_t position;  // passed over, the failed message is committed only by a later mark
  };
  const std::vector<Case> cases = {{"plain", "", false, 1}, {"dead-lettered", "nohdr-dead", true, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string topic = "nohdr-" + k.name;
    cluster_.CreateTopic(topic, 1);
    sendWithHeaders(cluster_.Bootstrap(), topic, 0, "u1", "ok-1", {{"trace", "t-1"}});
    sendWithHeaders(cluster_.Bootstrap(), topic, 0, "u2", "unknown-user-2", {{"trace", "t-2"}});
    std::mutex mu;
    std::vector<std::tuple<std::string, std::string, size_t>> seen;  // key, value, headers
    kafka::Options o = testOptions();
    o.handler_headers = false;
    auto ctx = kafka::NewContext();
    auto c = kafka::RunNewConsumer(ctx, dlConfig("g-" + topic, topic, k.dlt), [&](const kafka::Message& m) {
      const std::string value(m.Value.begin(), m.Value.end());
      std::lock_guard<std::mutex> l(mu);
      seen.emplace_back(std::string(m.Key.begin(), m.Key.end()), value, m.Headers.size());
      return answer(value, 1);
    }, 2, o);
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(Eventually([&] { return committed("g-" + topic, topic, 1) == std::vector<int64_t>{k.position}; }))
        << out_.Text();
    stop(ctx, *c);
    const size_t headers = k.headersSeen ? 1 : 0;
    std::lock_guard<std::mutex> l(mu);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, size_t>>{{"u1", "ok-1", headers},
                                                                                {"u2", "unknown-user-2", headers}}));
    if (k.dlt.empty()) continue;
    auto dl = deadLetters(k.dlt);
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].value, "unknown-user-2");
    EXPECT_EQ(dl[0].Header("trace"), "t-2");
  }
}

}  // namespace
}  // namespace consumer_test
