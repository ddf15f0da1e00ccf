// The client against the project's Apollo-protocol server: loading, the long
// poll, change events, retries, the backup file and stopping.

#include <atomic>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apollo_server.h"
#include "tesmar/backup.h"
#include "tesmar/client.h"
#include "tesmar/request.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using tesmar_test::EventLog;
using tesmar_test::ScopedWorkDir;
using tesmar_test::WaitUntil;

// Gives each test its own working directory and a running server with one namespace. Tests that
// need a client make it as a local, so the client is gone before the server and directory members
// are destroyed.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : server_(ServerOptions()) {}

  // Static because the constructor's initializer list calls it to build server_, before any member
  // can be used.
  static apollo::Server::Options ServerOptions() {
    apollo::Server::Options o;
    // The hold is how long an idle poll stays open before its 304. It has to stay well below the 3
    // s poll_timeout in FastOptions, or idle polls would end as client timeouts instead of
    // answers.
    o.hold = 300ms;
    return o;
  }

  void SetUp() override {
    // The namespace is filled before the server starts, so the first poll of any client already
    // finds a release to report.
    server_.SetNamespace("application", {{"a", "1"}, {"b", "2"}});
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }

  // Takes the address from server_, so it is called after SetUp. Tests also call it after
  // server_.Stop(), where the same address leads to a server that no longer answers.
  tesmar::Conf MakeConf(std::vector<std::string> namespaces = {"application"}) {
    tesmar::Conf conf;
    conf.AppID = "app";
    conf.Cluster = "default";
    conf.NameSpaceNames = std::move(namespaces);
    conf.IP = server_.address();
    conf.TagName = "yaml";
    return conf;
  }

  static tesmar::ClientOptions FastOptions() {
    tesmar::ClientOptions o;
    o.timing.query_timeout = 500ms;
    o.timing.poll_interval = 50ms;
    o.timing.poll_timeout = 3s;
    o.local_ip = [] { return std::string("10.1.2.3"); };
    return o;
  }

  std::unique_ptr<tesmar::Client> StartClient(std::vector<std::string> namespaces = {"application"}) {
    auto client = std::make_unique<tesmar::Client>(MakeConf(std::move(namespaces)), FastOptions());
    utils::Status st = client->Start();
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(st.ok()) << st.message();
    return client;
  }

  // Filters the server's log by namespace and keeps its order, so back() is the latest fetch. Each
  // call reads the log anew, which lets WaitUntil conditions call it repeatedly.
  std::vector<apollo::Request> Fetches(const std::string& ns) {
    std::vector<apollo::Request> out;
    for (const auto& r : server_.Requests()) {
      if (r.FetchedNamespace() == ns) out.push_back(r);
    }
    return out;
  }

  // The backup name ".app_default" is relative, so this directory decides where it lands. Declared
  // before server_, it is set up first and torn down last.
  ScopedWorkDir dir_;
  apollo::Server server_;
};

TEST_F(ClientTest, StartLoadsNamespacesWithTheExactRequests) {
  server_.SetContent("config.yaml", "loglevel: 1\n");
  auto client = StartClient({"application", "config.yaml"});
  EXPECT_EQ(client->GetStringValue("a", "x"), "1");
  EXPECT_EQ(client->GetNameSpaceContent("config.yaml", ""), "loglevel: 1\n");

  std::vector<apollo::Request> log = server_.Requests();
  // Fatal, since the indexes 0 to 2 are used below. The count may be higher than three because the
  // client goes on polling in the background once Start has returned.
  ASSERT_GE(log.size(), 3u);
  // The first poll sends every configured namespace with notification id -1.
  std::string ids = R"([{"namespaceName":"application","notificationId":-1},)"
                    R"({"namespaceName":"config.yaml","notificationId":-1}])";
  EXPECT_EQ(log[0].target, "/notifications/v2?appId=app&cluster=default&notifications=" + tesmar::QueryEscape(ids));
  EXPECT_EQ(log[1].target, "/configs/app/default/application?releaseKey=&ip=10.1.2.3");
  EXPECT_EQ(log[2].target, "/configs/app/default/config.yaml?releaseKey=&ip=10.1.2.3");

  // The next fetch carries the release key of the previous answer.
  std::string key = server_.ReleaseKey("application");
  // The key has to be read before this call: the new release gets a key of its own, while the
  // fetch it causes must still carry the previous one.
  server_.SetNamespace("application", {{"a", "9"}});
  ASSERT_TRUE(WaitUntil([&] { return client->GetStringValue("a", "") == "9"; }));
  EXPECT_EQ(Fetches("application").back().target,
            "/configs/app/default/application?releaseKey=" + key + "&ip=10.1.2.3");
}

// Walks one key through the kinds of change. Each event is the difference between the cached
// values and the new release, so unchanged keys do not appear in it.
TEST_F(ClientTest, ChangesAreDeliveredAsAddModifyAndDelete) {
  auto client = StartClient();
  EventLog events;
  client->OnConfigChange([&events](const tesmar::ChangeEvent& e) { events.Push(e); });

  server_.SetNamespace("application", {{"a", "1"}, {"b", "20"}, {"c", "3"}});
  auto e = events.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Namespace, "application");
  // Only b (2 to 20) and c (new) differ; a keeps "1" and is left out.
  ASSERT_EQ(e->Changes.size(), 2u);
  EXPECT_EQ(e->Changes["b"].ChangeType, tesmar::MODIFY);
  EXPECT_EQ(e->Changes["b"].OldValue, "2");
  EXPECT_EQ(e->Changes["b"].NewValue, "20");
  EXPECT_EQ(e->Changes["c"].ChangeType, tesmar::ADD);
  EXPECT_EQ(e->Changes["c"].OldValue, "");
  EXPECT_EQ(e->Changes["c"].NewValue, "3");

  // Against the cached a=1, b=20, c=3 only b is missing, so the event holds one DELETE with the
  // last value, 20, and an empty new value.
  server_.SetNamespace("application", {{"a", "1"}, {"c", "3"}});
  e = events.Next();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Changes.size(), 1u);
  EXPECT_EQ(e->Changes["b"].ChangeType, tesmar::DELETE);
  EXPECT_EQ(e->Changes["b"].OldValue, "20");
  EXPECT_EQ(e->Changes["b"].NewValue, "");
  EXPECT_EQ(client->GetStringValue("b", "gone"), "gone");
}

// A new release key with equal values must be silent towards the watcher, yet still update the
// stored key and the backup. Otherwise later fetches would keep sending an outdated key.
TEST_F(ClientTest, IdenticalValuesGiveNoEventButKeepReleaseKeyAndBackup) {
  auto client = StartClient();
  EventLog events;
  client->OnConfigChange([&events](const tesmar::ChangeEvent& e) { events.Push(e); });

  struct stat st{};
  ASSERT_EQ(::stat(".app_default", &st), 0);
  // The mask keeps only the permission bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A marker in the backup shows whether the next answer rewrites it.
  ASSERT_TRUE(tesmar::WriteBackup(".app_default", {{"marker", {}}}).ok());

  // Counted before Republish. Counted afterwards, a quick fetch could already be included and the
  // wait for a larger number would run out.
  size_t fetches_before = Fetches("application").size();
  server_.Republish("application");  // a new release with the same values
  std::string key = server_.ReleaseKey("application");
  ASSERT_TRUE(WaitUntil([&] {
    auto f = Fetches("application");
    return f.size() > fetches_before && f.back().status == 200;
  }));
  // Status 200 in the log shows only that the server has answered. Waiting 200 ms for an event
  // that must not come also gives the client time to rewrite the backup before it is read below.
  EXPECT_FALSE(events.Next(200ms));
  auto rewritten = tesmar::ReadBackup(".app_default");
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(rewritten->count("marker"), 0u);
  // The next change's fetch shows that the republished release key was stored.
  server_.SetNamespace("application", {{"a", "1"}, {"b", "2"}, {"z", "26"}});
  auto e = events.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Changes.size(), 1u);
  EXPECT_EQ(e->Changes.count("z"), 1u);
  bool sent_republished_key = false;
  for (const auto& r : Fetches("application")) sent_republished_key |= r.query.at("releaseKey") == key;
  EXPECT_TRUE(sent_republished_key);

  auto backup = tesmar::ReadBackup(".app_default");
  ASSERT_TRUE(backup.ok());
  // Read right after the event arrived, so this relies on the client writing the backup before it
  // hands the event over.
  EXPECT_EQ(*backup, (tesmar::NamespaceSnapshot{{"application", {{"a", "1"}, {"b", "2"}, {"z", "26"}}}}));
  ASSERT_EQ(::stat(".app_default", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientTest, EventsWithoutWatcherAreDroppedNotHeldBack) {
  auto client = StartClient();
  server_.SetNamespace("application", {{"a", "100"}, {"b", "2"}});
  ASSERT_TRUE(WaitUntil([&] { return client->GetStringValue("a", "") == "100"; }));
  // The cycle is over (and its event dropped) once the next poll arrives.
  ASSERT_TRUE(WaitUntil([&] {
    // Finds the last fetch in the log and then looks for a poll behind it. StartClient has fetched
    // already, so index 0 never stands for "no fetch" here.
    auto log = server_.Requests();
    size_t fetch = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].IsFetch()) fetch = i;
    }
    // Start's own fetch has an empty release key. Skipping it makes sure that the fetch found is
    // the one for a=100.
    if (log[fetch].status != 200 || log[fetch].query.at("releaseKey").empty()) return false;
    for (size_t i = fetch + 1; i < log.size(); ++i) {
      if (log[i].IsPoll()) return true;
    }
    return false;
  }));
  auto backup = tesmar::ReadBackup(".app_default");
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ((*backup)["application"]["a"], "100");

  EventLog events;
  client->OnConfigChange([&events](const tesmar::ChangeEvent& e) { events.Push(e); });
  // Here a stays at 100, so an event held back from the earlier change would show up as a change
  // of a.
  server_.SetNamespace("application", {{"a", "100"}, {"b", "200"}});
  auto e = events.Next();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Changes.size(), 1u);  // only the change made after the watcher came
  EXPECT_EQ(e->Changes.count("b"), 1u);
  EXPECT_FALSE(events.Next(200ms));
}

// Runs the same change through two kinds of failure, a dropped connection and a timeout. Each time
// the client must come back with a second fetch without any further change on the server.
TEST_F(ClientTest, FailedFetchIsRetriedInTheNextCycle) {
  auto client = StartClient();
  for (bool time_out : {false, true}) {
    SCOPED_TRACE(time_out ? "fetch times out" : "connection dropped");
    // The fault is set before SetNamespace, because the change ends the held poll and the fetch
    // follows at once. The count of 1 limits the fault to that fetch, so the retry gets through.
    if (time_out) {
      server_.DelayFetches("application", 1500ms, 1);  // beyond the 500 ms limit
    } else {
      server_.DropFetches("application", 1);
    }
    std::string value = time_out ? "timeout" : "dropped";
    size_t fetches_before = Fetches("application").size();
    server_.SetNamespace("application", {{"a", value}});
    ASSERT_TRUE(WaitUntil([&] {
      return client->GetStringValue("a", "") == value && Fetches("application").back().status == 200;
    }));
    std::vector<apollo::Request> fetches = Fetches("application");
    // At least two more, the failed fetch and its retry. Fatal because fetches[fetches_before],
    // the first fetch after the change, is read next.
    ASSERT_GE(fetches.size(), fetches_before + 2);
    EXPECT_NE(fetches[fetches_before].status, 200);  // dropped, or still held when the client gave up
    EXPECT_EQ(fetches.back().status, 200);
  }
  // The poll after a failed fetch still carried the old notification id.
  int polls_answered_200 = 0;
  for (const auto& r : server_.Requests()) polls_answered_200 += r.IsPoll() && r.status == 200;
  // One poll answered at start plus two for each of two changes gives 1 + 2 * 2 = 5. If the id
  // moved on despite the failed fetch, each change would bring one such answer and the total would
  // be 3.
  EXPECT_GE(polls_answered_200, 5);  // start, and two for each change
}

TEST_F(ClientTest, ServerDownAtStartUsesTheBackup) {
  { auto first = StartClient(); }  // leaves the backup behind
  // The first client has already been destroyed at the end of its block, so it no longer polls or
  // writes the backup when the second one reads it.
  server_.Stop();

  tesmar::Client client(MakeConf(), FastOptions());
  utils::Status st = client.Start();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(client.GetStringValue("a", ""), "1");
  EXPECT_EQ(client.GetStringValue("b", ""), "2");
}

// Status 200 alone is not enough: a body that cannot be parsed counts as a failed load, and the
// values come from the backup just as with a stopped server.
TEST_F(ClientTest, PollAnswerThatIsNotJsonAtStartUsesTheBackup) {
  { auto first = StartClient(); }
  server_.SetPollAnswer(200, "<html>");
  tesmar::Client client(MakeConf(), FastOptions());
  utils::Status st = client.Start();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(client.GetStringValue("a", ""), "1");
}

// Covers the two ways a backup can be unusable, absent and unreadable. With the server down as
// well, Start has no source left and its message must tell which of the two it was.
TEST_F(ClientTest, ServerDownWithoutUsableBackupFails) {
  server_.Stop();
  {
    tesmar::Client client(MakeConf(), FastOptions());
    utils::Status st = client.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(".app_default"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("No such file"), std::string::npos) << st.message();
  }
  {
    std::FILE* f = std::fopen(".app_default", "wb");
    std::fputs("\xde\x00\x05garbage", f);
    std::fclose(f);
    // The file exists now, so this failure comes from its content and not from opening it. Nothing
    // of it may reach the cache.
    tesmar::Client client(MakeConf(), FastOptions());
    utils::Status st = client.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("corrupt"), std::string::npos) << st.message();
    EXPECT_TRUE(client.GetAllKeys("application").empty());
  }
}

// Start succeeds here although nothing was loaded, unlike with an unparsable 200 answer and no
// backup. The client keeps polling, which is how the values arrive later.
TEST_F(ClientTest, NonOkPollAnswerStartsWithAnEmptyCache) {
  server_.SetPollAnswer(500, "");
  auto client = StartClient();
  EXPECT_EQ(client->GetStringValue("a", "none"), "none");
  // The cache fills once the server answers properly.
  server_.ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return client->GetStringValue("a", "") == "1"; }));
}

TEST_F(ClientTest, FetchAnsweredWithOtherStatusCountsAsHandled) {
  server_.SetFetchAnswer("application", 404, "");
  auto client = StartClient();
  EXPECT_TRUE(client->GetAllKeys("application").empty());
  // Drops the requests made during Start, so that the checks below see only what the background
  // polling does afterwards.
  server_.ClearRequests();
  // The notification id advanced: later polls are held, not answered at once.
  ASSERT_TRUE(server_.WaitForRequest([](const apollo::Request& r) { return r.IsPoll() && r.status == 304; }, 3s));
  EXPECT_TRUE(Fetches("application").empty());
}

// A fetch answered with a server error is not counted as handled (unlike a
// 4xx, above) but fails like a lost connection: at start the backup stands
// in, and the release is fetched again in later cycles until it arrives.
TEST_F(ClientTest, FetchAnsweredWithServerErrorIsFetchedAgain) {
  { auto first = StartClient(); }  // leaves the backup behind (a=1)
  // Changed while no client runs, so the two sources differ: the backup says a=1 and the server
  // a=2. The value read below therefore tells which one was used.
  server_.SetNamespace("application", {{"a", "2"}});
  server_.SetFetchAnswer("application", 503, "");
  auto client = StartClient();
  EXPECT_EQ(client->GetStringValue("a", ""), "1");
  size_t before = Fetches("application").size();
  // Two further fetches show that the release stays pending over several cycles and is not given
  // up after one retry.
  ASSERT_TRUE(WaitUntil([&] { return Fetches("application").size() >= before + 2; }));
  server_.ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return client->GetStringValue("a", "") == "2"; }));
}

// The kind of every outcome of a request, as callers decide on it.
TEST_F(ClientTest, RequestOutcomesHaveTheirKinds) {
  const std::string url = "http://" + server_.address() + "/configs/app/default/application?releaseKey=&ip=";
  // A request has two separate outcomes: whether an answer came at all, and what the answer's
  // status means.
  struct Case {
    int status;                 // the server's answer; 0: the server is stopped
    utils::Code request;        // of request()
    utils::Code answer;         // of answer::failure()
  };
  // The row with 0 must stay last, since the server is not started again after it. Its answer
  // column is never compared, because without an answer the loop skips those checks.
  const Case cases[] = {
      {200, utils::Code::kOk, utils::Code::kOk},
      {304, utils::Code::kOk, utils::Code::kOk},
      {404, utils::Code::kOk, utils::Code::kNotFound},
      {400, utils::Code::kOk, utils::Code::kInvalidArgument},
      {503, utils::Code::kOk, utils::Code::kUnavailable},
      {0, utils::Code::kUnavailable, utils::Code::kOk},
  };
  tesmar::httprequester req(500ms);
  for (const Case& c : cases) {
    server_.ClearFaults();
    if (c.status == 0) {
      server_.Stop();
    } else if (c.status != 200) {
      server_.SetFetchAnswer("application", c.status, "");
    }
    auto got = req.request(url);
    EXPECT_EQ(got.status().code(), c.request) << c.status << ": " << got.status().message();
    if (!got.ok()) continue;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body.empty(), c.status != 200) << c.status;
    EXPECT_EQ(got->failure(url).code(), c.answer) << c.status;
  }
  req.cancel();
  EXPECT_EQ(req.request(url).status().code(), utils::Code::kUnavailable);
}

TEST_F(ClientTest, StopReleasesAPollerBlockedInAHandOver) {
  auto client = StartClient();
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  // Holds the watcher inside its first call until the test sets release. The flags are atomic
  // because the test thread uses them at the same time.
  client->OnConfigChange([&](const tesmar::ChangeEvent&) {
    ++calls;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  server_.SetNamespace("application", {{"a", "2"}});
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  // The watcher is busy: the next event waits in the hand-over.
  server_.SetNamespace("application", {{"a", "3"}});
  // The cache is updated before the event is handed over, so "3" can be read although its event is
  // still waiting for the busy watcher.
  ASSERT_TRUE(WaitUntil([&] { return client->GetStringValue("a", "") == "3"; }));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Stop().ok());
  // The watcher is still blocked here, so Stop may not wait for it and must withdraw the pending
  // event instead.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  release = true;
  // Gives a second event, had it been left queued, the time to reach the watcher before the calls
  // are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);  // the withdrawn event never reached the watcher
  // Locals are destroyed in reverse order, so release and calls would go before the client whose
  // watcher refers to them. Resetting it here ends the client first.
  client.reset();
}

// A read has a side effect here: asking for an unknown namespace returns the default but also
// creates that namespace in the cache, and from there it reaches the backup.
TEST_F(ClientTest, LookupInUnknownNamespaceAddsItEmpty) {
  auto client = StartClient();
  EXPECT_EQ(client->GetStringValueWithNameSpace("other", "k", "dflt"), "dflt");
  server_.SetNamespace("application", {{"a", "5"}});
  // The next applied answer writes the new namespace into the backup.
  utils::Result<tesmar::NamespaceSnapshot> backup = utils::Status::Error("not read");
  ASSERT_TRUE(WaitUntil([&] {
    backup = tesmar::ReadBackup(".app_default");
    // A read that fails counts as "not yet". The value 5 shows that the file was written after the
    // lookup above.
    return backup.ok() && (*backup)["application"]["a"] == "5";
  }));
  ASSERT_EQ(backup->count("other"), 1u);
  EXPECT_TRUE((*backup)["other"].empty());
}

}  // namespace
