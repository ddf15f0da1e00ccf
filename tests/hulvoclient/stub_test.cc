// The account-service client against the stand-in on npm hprose: the call
// pipeline (prefix, client information, slow calls, re-initialisation and
// retry counts) and the result rules of the operations.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "account_stub.h"
#include "hulvoclient/instance.h"
#include "utils/coding.h"

namespace hulvoclient {
namespace {

using account_stub::AccountStub;
using namespace std::chrono_literals;

// One stub serves the whole suite. Tests script its replies, delays and failures and read back the
// calls it recorded, so SetUp resets it before each test. Without a usable peer, stub_ stays null
// and SetUp skips the test.
class StubTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!account_stub::UnavailableReason().empty()) return;
    auto s = AccountStub::Start({});
    ASSERT_TRUE(s.ok()) << s.status().message();
    // Ownership moves to the raw static pointer here, and TearDownTestSuite deletes it.
    stub_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }

  void SetUp() override {
    // The skip has to come first: without a peer stub_ is null, and the check below would report a
    // failure instead of a skip.
    if (auto why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
    ASSERT_NE(stub_, nullptr);
    ASSERT_TRUE(stub_->Reset().ok());
  }

  // Fields not set here keep the Option defaults. Tests change the returned object before they
  // build an instance from it.
  std::shared_ptr<Option> MakeOption() {
    auto o = std::make_shared<Option>();
    o->IP = "127.0.0.1";
    o->Port = stub_->port();
    o->AppID = "1001";
    o->AuthKey = "secret";
    return o;
  }

  std::shared_ptr<Instance> MakeInstance(std::shared_ptr<Option> o = nullptr) {
    // Returns null after recording the failure, so each caller asserts the pointer before using
    // it.
    auto inst = NewInstance(o ? o : MakeOption());
    EXPECT_TRUE(inst.ok()) << inst.status().message();
    return inst.ok() ? *inst : nullptr;
  }

  // The stand-in counts a connection when it has accepted it, which may be a
  // little after the client's connect returned: one call makes sure.
  std::shared_ptr<Instance> MakeSettledInstance(std::shared_ptr<Option> o = nullptr) {
    auto inst = MakeInstance(std::move(o));
    if (inst) {
      EXPECT_EQ(inst->NewClient()->Test("settle"), "settle");
      // Removes the settling call from the record, so that a test counts its own calls from zero.
      EXPECT_TRUE(stub_->ClearCalls().ok());
    }
    return inst;
  }

  std::vector<account_stub::Call> Calls() {
    auto c = stub_->Calls();
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : std::vector<account_stub::Call>{};
  }

  // A running total, so tests compare it with a value taken earlier rather than with a fixed
  // number. It gives -1 when the statistics can't be read.
  int64_t Accepted() {
    auto s = stub_->GetStats();
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->accepted : -1;
  }

  static AccountStub* stub_;
};

AccountStub* StubTest::stub_ = nullptr;

// ------------------------------------------------------------------ pipeline

TEST_F(StubTest, EveryRequestCarriesAValidPrefixAndTheExactRequest) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();
  // The client stamps the request with whole seconds. Reading the clock on both sides of the call
  // gives a window that holds even when the second changes in between.
  int64_t before = std::time(nullptr);
  User u = h->UserInfoNoLoginData(uint64_t{123456});
  int64_t after = std::time(nullptr);
  EXPECT_EQ(u.ID, 123456u);
  EXPECT_EQ(u.UserName, "alice");
  EXPECT_EQ(u.Sex, 1);
  EXPECT_EQ(u.City, 21);
  EXPECT_EQ(u.AppID, 1001u);
  EXPECT_EQ(u.ChannelID, 20u);
  EXPECT_EQ(u.Money, 5000000000);
  EXPECT_EQ(u.IDCard, "110101199003071234");
  EXPECT_EQ(h->Msg, "") << "the user rule leaves Msg alone";

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& p = calls[0].prefix;
  EXPECT_TRUE(p.valid) << p.reason;
  EXPECT_EQ(p.appid, "1001");
  int64_t t = std::stoll(p.time);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // The signature is recomputed from the time the peer received, since the exact second is not
  // known beforehand.
  EXPECT_EQ(p.sign, utils::Md5Sum("1001&" + p.time + "&secret"));
  EXPECT_EQ(p.clientinfo, "") << "only OpDataX has client information";
  EXPECT_EQ(p.raw, "1001|" + p.time + "|" + p.sign);
  // C starts a call, s19 gives the length of the method name, a1 is a list of one argument and z
  // ends the request.
  EXPECT_EQ(calls[0].request, "Cs19\"UserInfoNoLoginData\"a1{i123456;}z");
  EXPECT_EQ(p.raw.find("secret"), std::string::npos) << "the key itself is never sent";
}

TEST_F(StubTest, WrongKeyIsRejectedByThePeer) {
  auto o = MakeOption();
  o->AuthKey = "wrong";
  auto inst = MakeInstance(o);
  ASSERT_TRUE(inst);
  try {
    inst->NewClient()->Test("hi");
    FAIL() << "expected CallError";
  } catch (const CallError& e) {
    EXPECT_STREQ(e.what(), "auth failed: bad signature");
    // The text of the error may end up in logs, so it must not contain the configured key.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
}

TEST_F(StubTest, OpDataXMovesClientInfoIntoThePrefix) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  // The reply is a list of the status and a map from id 1 to its three fields, which become
  // DataValue{1, 2, 3} in LastOpDataRet.
  ASSERT_TRUE(stub_->SetReply("OpDataX", "a2{s2\"ok\"m1{1m3{s6\"Before\"1s5\"Value\"2s5\"After\"3}}}").ok());
  auto h = inst->NewClient();
  h->SetClientInfo(1001, 20, 3);
  // The last two arguments change places on the wire: the options go fourth, combined as 1|4 = 5,
  // and the list {"x"} goes last.
  EXPECT_TRUE(h->OpDataX("add", uint64_t{5}, {{1, 2}}, {"x"}, {1, 4}));
  EXPECT_EQ(h->LastOpDataRet.at(1), (DataValue{1, 2, 3}));

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].prefix.valid) << calls[0].prefix.reason;
  EXPECT_EQ(calls[0].prefix.clientinfo, "|1001|20|3");
  // opType, id, data, options (1|4), ext: the client information is not an argument.
  EXPECT_EQ(calls[0].args, nlohmann::json::parse(R"(["add",5,{"1":2},5,["x"]])"));
}

TEST_F(StubTest, SlowCallLineAtItsThreshold) {
  struct Case {
    int64_t slowLimit;
    int delayMs;
    bool line;
  };
  // The delays stay well away from the limits, 260 ms against 200 and 20 ms against 5000, so
  // scheduling jitter does not decide a row. Zero and negative limits both turn the line off.
  const Case cases[] = {
      {200, 260, true},    // slower than the limit
      {0, 260, false},     // off
      {-5, 260, false},    // off
      {5000, 20, false},   // fast enough
  };
  ASSERT_TRUE(stub_->SetDelay(0).ok());
  for (const Case& c : cases) {
    auto o = MakeOption();
    o->SlowLimit = c.slowLimit;
    auto inst = MakeInstance(o);
    ASSERT_TRUE(inst);
    ASSERT_TRUE(stub_->SetDelay(c.delayMs, "Test").ok());
    // Capture wraps just the one call, and the whole output is compared, so any other print during
    // the call would fail the row too.
    testing::internal::CaptureStdout();
    EXPECT_EQ(inst->NewClient()->Test("hi"), "hi");
    std::string out = testing::internal::GetCapturedStdout();
    if (c.line) {
      EXPECT_EQ(out, "[Test] hulvo call times exceeds 200 seconds\n");
    } else {
      EXPECT_EQ(out, "") << "slow_limit " << c.slowLimit;
    }
  }
}

// A new connection follows only the service's "service stopped" answer; the
// service's other answers are its own errors, whatever their text says, and
// reach the caller with no particular kind.
TEST_F(StubTest, ReinitialisesOnlyOnServiceStopped) {
  struct Case {
    const char* error;
    bool reinit;
  };
  // The second and third rows read like connection errors but arrive as answers from the service,
  // so they must not cause a reconnect. "service stopped now" shows that the whole text has to
  // match, not just its beginning.
  const Case cases[] = {
      {"service stopped", true},
      {"dial tcp4 10.0.0.5:9100: connect: connection refused", false},
      {"The Client is already closed", false},
      {"service stopped now", false},
      {"auth failed", false},
  };
  for (const Case& c : cases) {
    // Each row gets its own settled instance, so its connection is already counted before the
    // baseline is read.
    auto inst = MakeSettledInstance();
    ASSERT_TRUE(inst);
    int64_t accepted = Accepted();
    // The failure is set for one call. In the reinit row the first try gets the error, the client
    // opens a new connection and the repeat succeeds.
    ASSERT_TRUE(stub_->Fail(c.error, 1, "Test").ok());
    auto h = inst->NewClient();
    if (c.reinit) {
      EXPECT_EQ(h->Test("again"), "again") << c.error;
      EXPECT_EQ(Accepted(), accepted + 1) << "one new connection for " << c.error;
    } else {
      try {
        h->Test("again");
        // ADD_FAILURE, unlike FAIL, does not leave the function, so the remaining rows still run.
        ADD_FAILURE() << "expected CallError for " << c.error;
      } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), c.error);
        EXPECT_EQ(e.status().code(), utils::Code::kUnknown) << c.error;
      }
      EXPECT_EQ(Accepted(), accepted) << c.error;
    }
    // MakeSettledInstance itself calls Test, so a failure left over from this row would break the
    // next one.
    ASSERT_TRUE(stub_->Fail("", 0, "Test").ok());
  }
}

TEST_F(StubTest, DroppedConnectionIsReopenedByTheNextCall) {
  auto inst = MakeSettledInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();
  EXPECT_EQ(h->Test("one"), "one");
  int64_t accepted = Accepted();
  auto dropped = stub_->DropConnections();
  ASSERT_TRUE(dropped.ok());
  EXPECT_GE(*dropped, 1);
  // The client redials as soon as it sees the end of the stream; a call
  // before that is done fails at once (or, written just before the end was
  // read, with an unknown outcome), as the service's lanes would see it.
  std::string two;
  for (int i = 0; i < 100 && two.empty(); ++i) {
    try {
      two = h->Test("two");
    } catch (const CallError& e) {
      EXPECT_TRUE(e.status().code() == utils::Code::kUnavailable ||
                  e.status().code() == utils::Code::kUnknownOutcome)
          << e.what();
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(two, "two");
  EXPECT_EQ(Accepted(), accepted + 1);
}

// While the service refuses connections calls fail at once with Unavailable
// and the dial's error; once it listens again, a redial within
// retry_interval reconnects.
TEST_F(StubTest, RefusedServiceFailsCallsUnavailable) {
  for (int64_t retryCount : {2, -1}) {
    auto o = MakeOption();
    o->RetryCount = retryCount;
    o->RetryInterval = 300;
    auto inst = MakeInstance(o);
    ASSERT_TRUE(inst);
    ASSERT_TRUE(stub_->StopListening().ok());
    ASSERT_TRUE(stub_->DropConnections().ok());
    std::this_thread::sleep_for(100ms);  // the receive loop sees the end of the stream
    for (int call = 0; call < 2; ++call) {
      try {
        inst->NewClient()->Test("x");
        ADD_FAILURE() << "expected CallError";
      } catch (const CallError& e) {
        EXPECT_EQ(e.status().code(), utils::Code::kUnavailable) << e.what();
        EXPECT_NE(std::string(e.what()).find("connection refused"), std::string::npos) << e.what();
      }
    }
    ASSERT_TRUE(stub_->StartListening().ok());
    // Redials at most retry_interval apart: one comes within it.
    std::string back;
    for (int i = 0; i < 100 && back.empty(); ++i) {
      try {
        back = inst->NewClient()->Test("back");
      } catch (const CallError& e) {
        EXPECT_EQ(e.status().code(), utils::Code::kUnavailable) << e.what();
        std::this_thread::sleep_for(50ms);
      }
    }
    EXPECT_EQ(back, "back") << "retry_count " << retryCount;
  }
}

// The stand-in killed: callers at once all fail Unavailable (a call in flight
// UnknownOutcome), each after about one connect attempt, not one after
// another behind a reconnection that sleeps; once it runs again on the same
// port, calls succeed again.
TEST_F(StubTest, KilledServiceFailsConcurrentCallersQuicklyAndRecovers) {
  // This test kills its peer, so it starts one of its own and leaves the suite's shared stub
  // running.
  auto own = AccountStub::Start({});
  ASSERT_TRUE(own.ok()) << own.status().message();
  // Kept separately, because the object that knows the port is gone after the kill and the restart
  // has to use the same one.
  const int port = (*own)->port();
  auto o = MakeOption();
  o->Port = port;  // the defaults: retry_count 10, retry_interval 500 ms
  auto inst = MakeInstance(o);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->NewClient()->Test("up"), "up");
  // Turns the exception into a Status, so that results from several threads can be collected and
  // compared by code.
  auto call = [&inst](const char* what) {
    try {
      inst->NewClient()->Test(what);
      return utils::Status();
    } catch (const CallError& e) {
      return e.status();
    }
  };

  // With a 3 s delay and the kill after 300 ms, the request has been sent but not answered. The
  // client can't know whether it was carried out, hence UnknownOutcome and not Unavailable.
  ASSERT_TRUE((*own)->SetDelay(3000, "Test").ok());
  auto in_flight = std::async(std::launch::async, call, "slow");
  std::this_thread::sleep_for(300ms);
  own = utils::Status::Error("killed");  // the stand-in's process ends
  utils::Status slow = in_flight.get();
  EXPECT_EQ(slow.code(), utils::Code::kUnknownOutcome) << slow.message();

  // With a reconnection that slept its retries under a lock, 16 callers
  // would take 16 x retry_count x retry_interval = 80 s.
  constexpr int kCallers = 16;
  std::vector<std::future<utils::Status>> calls;
  for (int i = 0; i < kCallers; ++i) calls.push_back(std::async(std::launch::async, call, "down"));
  for (auto& c : calls) {
    // The 20 s limit is far below the 80 s of callers queued one after another. A failure here
    // still waits for the rest, since a future from std::async blocks in its destructor.
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready) << "callers wait for one another";
    utils::Status st = c.get();
    EXPECT_EQ(st.code(), utils::Code::kUnavailable) << st.message();
  }

  AccountStub::Options again;
  again.port = port;
  own = AccountStub::Start(again);
  ASSERT_TRUE(own.ok()) << own.status().message();
  // As the service's lanes do: try again after a pause until it answers.
  utils::Status st = utils::Status::Unavailable("not tried");
  // The status starts as an error so that the loop is entered. The pauses add up to at most 50 x
  // 200 ms = 10 s.
  for (int i = 0; i < 50 && !st.ok(); ++i) {
    st = call("back");
    if (!st.ok()) {
      // Until the service is back, Unavailable is the one accepted outcome; any other code means a
      // call got further than the dial.
      EXPECT_EQ(st.code(), utils::Code::kUnavailable) << st.message();
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(st.ok()) << st.message();
}

// The stand-in's process stopped (its port still accepts, nothing
// answers): a call in flight ends well before its time-out once the
// heartbeat finds the silence, one Warn line names the service and why,
// calls then fail at once as Unavailable, also while redials connect to the
// stopped process (their probe goes unanswered); once it runs again, calls
// work again and an Info line says after how long.
TEST_F(StubTest, StoppedServiceIsFoundCallsFailAtOnceAndItIsUsedAgainOnceBack) {
  auto own = AccountStub::Start({});
  ASSERT_TRUE(own.ok()) << own.status().message();
  auto o = MakeOption();
  o->Port = (*own)->port();
  o->CallTimeout = 120000;  // far beyond what the test waits
  testing::internal::CaptureStderr();
  auto inst = MakeInstance(o);
  ASSERT_TRUE(inst);
  auto call = [&inst](const char* what) {
    try {
      inst->NewClient()->Test(what);
      return utils::Status();
    } catch (const CallError& e) {
      return e.status();
    }
  };
  EXPECT_TRUE(call("up").ok());

  ASSERT_TRUE((*own)->Freeze());
  auto in_flight = std::async(std::launch::async, call, "stalled");
  ASSERT_EQ(in_flight.wait_for(30s), std::future_status::ready) << "the silence was not found";
  utils::Status stalled = in_flight.get();
  EXPECT_EQ(stalled.code(), utils::Code::kUnknownOutcome) << stalled.message();
  // Redials connect (the system accepts for the stopped process) but are
  // not taken while their probe is not answered.
  std::this_thread::sleep_for(4s);
  for (int i = 0; i < 3; ++i) {
    auto down = std::async(std::launch::async, call, "down");
    ASSERT_EQ(down.wait_for(10s), std::future_status::ready) << "a call waited for the stopped service";
    utils::Status st = down.get();
    EXPECT_EQ(st.code(), utils::Code::kUnavailable) << st.message();
  }

  (*own)->Thaw();
  utils::Status st = utils::Status::Unavailable("not tried");
  for (int i = 0; i < 100 && !st.ok(); ++i) {
    st = call("back");
    if (!st.ok()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(st.ok()) << st.message();
  inst.reset();
  std::string log = testing::internal::GetCapturedStderr();
  const std::string peer = "account service 127.0.0.1:" + std::to_string((*own)->port());
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(peer + " stopped answering: no answer from 127.0.0.1:"), 1u) << log;
  EXPECT_EQ(count(peer + " answers again, after "), 1u) << log;
}

TEST_F(StubTest, ServiceStoppedForeverEndsAfterRetryCountReopenings) {
  auto o = MakeOption();
  o->RetryCount = 3;
  auto inst = MakeSettledInstance(o);
  ASSERT_TRUE(inst);
  int64_t accepted = Accepted();
  ASSERT_TRUE(stub_->Fail("service stopped", -1, "Test").ok());
  try {
    inst->NewClient()->Test("x");
    ADD_FAILURE() << "expected CallError";
  } catch (const CallError& e) {
    EXPECT_STREQ(e.what(), "service stopped");
    EXPECT_EQ(e.status().code(), utils::Code::kUnavailable);
  }
  // Three redials for the repeats; the service is still taken as not
  // answering after the last "service stopped", so one more may follow in
  // the background.
  EXPECT_GE(Accepted(), accepted + 3);
  EXPECT_LE(Accepted(), accepted + 4);
  auto calls = Calls();
  EXPECT_EQ(calls.size(), 4u) << "the first try and three repeats";
}

TEST_F(StubTest, ConcurrencyCounters) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  // Each call is held for 400 ms, so the sample taken after 200 ms finds all eight in progress.
  ASSERT_TRUE(stub_->SetDelay(400, "Test").ok());
  std::vector<std::thread> callers;
  // Incremented by eight threads at once, and read on the main thread after the joins.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto h = inst->GetClient();
      if (h->Test("c") == "c") ok++;
      inst->PutClient(std::move(h));
    });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inst->GetConcurrent(), 8);
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  // Back to zero once each handle has been returned, which shows that no call is left counted.
  EXPECT_EQ(inst->GetConcurrent(), 0);
  EXPECT_GE(inst->GetMaxConcurrent(), 2);
  EXPECT_LE(inst->GetMaxConcurrent(), 8);
}

TEST_F(StubTest, PooledObjectsKeepWhatThePreviousUserLeft) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  ASSERT_TRUE(stub_->SetReply("SetUserApp", "s6\"denied\"").ok());
  auto h = inst->GetClient();
  EXPECT_FALSE(h->SetUserApp(uint64_t{1}, 2, 3));
  // Remembered before the move, because h no longer points to the object once it is handed back.
  HULVO* raw = h.get();
  inst->PutClient(std::move(h));
  auto again = inst->GetClient();  // same thread, same shard
  ASSERT_EQ(again.get(), raw);
  // The pool does not clean the object on return: Msg still holds the previous user's status, and
  // Reset is what empties it.
  EXPECT_EQ(again->Msg, "denied");
  EXPECT_EQ(again->Reset().Msg, "");
  ASSERT_TRUE(stub_->SetReply("SetUserApp", "s2\"ok\"").ok());
}

// ---------------------------------------------------------- operation rules

TEST_F(StubTest, GetEffortEx) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();
  h->Msg = "before";

  auto m = h->GetEffortEx(uint64_t{123456}, {11}, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Int64Map{{1, 1234567890123}, {11, 3}}));
  EXPECT_EQ(h->Msg, "before") << "ok leaves Msg alone";

  auto empty = h->GetEffortEx(uint64_t{4294967296}, {11}, false);
  // An empty map is a successful answer and differs from no value, which stands for a refusal with
  // its reason in Msg. Callers have to test has_value first.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(h->Msg, "before");

  EXPECT_FALSE(h->GetEffortEx(uint64_t{77}, {11}, false).has_value());
  EXPECT_EQ(h->Msg, "user locked");
  EXPECT_FALSE(h->GetEffortEx(uint64_t{999}, {11}, true).has_value());
  EXPECT_EQ(h->Msg, "user not found");

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].request, "Cs11\"GetEffortEx\"a3{i123456;a1{i11;}f}z");
  // 4294967296 is 2^32 and does not fit a 32-bit integer, so it is written with the tag l, where
  // 123456 above goes with i.
  EXPECT_EQ(calls[1].request, "Cs11\"GetEffortEx\"a3{l4294967296;a1{i11;}f}z");
  EXPECT_EQ(calls[3].args, nlohmann::json::parse("[999,[11],true]"));
}

TEST_F(StubTest, UserInfoNoLoginDataEdgeCases) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();

  // An id of 2^32 would turn into 0 if any step narrowed it to 32 bits.
  User big = h->UserInfoNoLoginData(uint64_t{4294967296});
  EXPECT_EQ(big.ID, 4294967296u);
  EXPECT_EQ(big.UserName, "big");

  // A user the service does not know causes no exception; the caller recognises it by ID 0.
  User none = h->UserInfoNoLoginData(uint64_t{5});  // unknown to the service
  EXPECT_EQ(none.ID, 0u);

  testing::internal::CaptureStderr();
  // Text that can't be decoded is logged to stderr with the text in brackets and gives a default
  // User, so the call itself does not throw.
  User empty = h->UserInfoNoLoginData(uint64_t{77});  // the service answers ""
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(empty.ID, 0u);
  EXPECT_NE(err.find("Json Decode[] Error:"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  User partial = h->UserInfoNoLoginData(uint64_t{78});  // "gender":"male"
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(partial.ID, 78u) << "other members are still filled";
  EXPECT_NE(err.find("Json Decode[{\"id\": 78, \"gender\": \"male\"}] Error:"), std::string::npos) << err;

  // A text argument stays text on the wire, s6"123456", even when it consists of digits, so the
  // service can tell a token from an id.
  User byToken = h->UserInfoNoLoginData(std::string("123456"));
  EXPECT_EQ(byToken.ID, 123456u);
  auto calls = Calls();
  EXPECT_EQ(calls.back().request, "Cs19\"UserInfoNoLoginData\"a1{s6\"123456\"}z");
}

TEST_F(StubTest, FailedCallsRaiseOrReturnTheirError) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();
  ASSERT_TRUE(stub_->SetErrorReply("GetEffortEx", "effort store down").ok());
  try {
    h->GetEffortEx(uint64_t{1}, {11}, false);
    ADD_FAILURE() << "expected CallError";
  } catch (const CallError& e) {
    EXPECT_STREQ(e.what(), "effort store down");
    EXPECT_EQ(e.method(), "GetEffortEx");
  }

  ASSERT_TRUE(stub_->SetErrorReply("AddDeputyAccount", "name taken").ok());
  // The same kind of error reply that GetEffortEx throws comes back here as a returned status, so
  // callers of this operation check the result instead of catching.
  EXPECT_EQ(h->AddDeputyAccount(7, "n", "p").message(), "name taken");
  // A null result counts as success.
  ASSERT_TRUE(stub_->SetReply("AddDeputyAccount", "n").ok());
  EXPECT_TRUE(h->AddDeputyAccount(7, "n", "p", {3, 4}).ok());
  auto [id, name, nick, from, st] = h->GetUsernameByDeputyAccount("u", "p");
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(name, "user");
  EXPECT_EQ(nick, "nick");
  EXPECT_EQ(from, 2);

  auto calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  // Index 0 is the GetEffortEx call, 1 the refused AddDeputyAccount and 2 the one with {3, 4}.
  EXPECT_EQ(calls[1].args.size(), 3u) << "no trailing arguments";
  EXPECT_EQ(calls[2].args, nlohmann::json::parse(R"([7,"n","p",3,4])")) << "trailing arguments are spread";
}

TEST_F(StubTest, OpDataArgumentsAndStatus) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  struct Case {
    Trailing<int64_t> extArg;
    const char* args;  // as the service receives them
  };
  // The first trailing value sets the flag: absent or 1 sends true, 2 sends false. The second and
  // third fill the last two arguments, which are 0 when absent, and a fourth is dropped.
  const Case cases[] = {
      {{}, R"(["inc",9,{"1":5},true,0,0])"},
      {{2}, R"(["inc",9,{"1":5},false,0,0])"},
      {{1, 5, 1}, R"(["inc",9,{"1":5},true,5,1])"},
      {{1, 5, 1, 8}, R"(["inc",9,{"1":5},true,5,1])"},
  };
  // Here the entry is an object of class DataValue and not a map as in the OpDataX test. Its
  // fields are filled in declared order from 156: Before 1, Value 5, After 6.
  ASSERT_TRUE(stub_->SetReply("OpData", "a2{s2\"ok\"m1{1c9\"DataValue\"3{s6\"Before\"s5\"Value\"s5\"After\"}o0{156}}}").ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->ClearCalls().ok());
    auto h = inst->NewClient();
    EXPECT_TRUE(h->OpData("inc", uint64_t{9}, {{1, 5}}, c.extArg));
    EXPECT_EQ(h->LastOpDataRet.at(1), (DataValue{1, 5, 6}));
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, nlohmann::json::parse(c.args));
  }

  auto h = inst->NewClient();
  EXPECT_TRUE(h->OpData("inc", uint64_t{9}, {{1, 5}}));
  ASSERT_TRUE(stub_->SetReply("OpData", "a2{s12\"not enough 1\"m{}}").ok());
  // The same handle is used for a success and then a failure. The refused call replaces Msg, but
  // its empty map must not overwrite LastOpDataRet.
  EXPECT_FALSE(h->OpData("dec", uint64_t{9}, {{1, 50}}));
  EXPECT_EQ(h->Msg, "not enough 1");
  EXPECT_EQ(h->LastOpDataRet.at(1), (DataValue{1, 5, 6})) << "a failed status keeps the previous result";
}

TEST_F(StubTest, ResultRules) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();

  // status
  EXPECT_TRUE(h->SetUserApp(uint64_t{1}, 2, 3));
  EXPECT_EQ(h->Msg, "ok");
  ASSERT_TRUE(stub_->SetReply("Kick", "s7\"offline\"").ok());
  EXPECT_FALSE(h->Kick(1, {true}));
  EXPECT_EQ(h->Msg, "offline");
  ASSERT_TRUE(stub_->SetReply("Kick", "s2\"OK\"").ok());
  EXPECT_FALSE(h->Kick(1)) << "only exactly ok";

  // status-first: data is returned also when the status is not ok
  auto [game, gameOk] = h->GetUserGameData(1, "ddz");
  EXPECT_TRUE(gameOk);
  EXPECT_EQ(game, (TextMap{{"level", "7"}}));
  // The answer is refused but still carries a list. Both parts reach the caller, so the data must
  // not be taken as a sign of success.
  ASSERT_TRUE(stub_->SetReply("GetClubOnlineUsers", "a2{s4\"busy\"a1{5}}").ok());
  auto [users, usersOk] = h->GetClubOnlineUsers(3);
  EXPECT_FALSE(usersOk);
  EXPECT_EQ(users, (Int64List{5}));
  EXPECT_EQ(h->Msg, "busy");

  // status-last
  auto [cipher, cipherOk] = h->AesEncryptStr("plain", "k");
  EXPECT_TRUE(cipherOk);
  EXPECT_EQ(cipher, "cipher");
  EXPECT_EQ(h->Msg, "ok");
  // Same rule with the order reversed: the score comes first and the status second, and 250 is
  // returned despite the refusal.
  ASSERT_TRUE(stub_->SetReply("GetUserGameScore", "a2{i250;s9\"no record\"}").ok());
  auto [score, scoreOk] = h->GetUserGameScore(1, "ddz");
  EXPECT_FALSE(scoreOk);
  EXPECT_EQ(score, 250);
  EXPECT_EQ(h->Msg, "no record");

  // code
  auto [loaded, loadedOk] = h->LoadGiftData();
  EXPECT_TRUE(loadedOk);
  EXPECT_EQ(loaded, "loaded");
  // On failure the returned text and Msg are both "busy", so the flag is what tells a result from
  // a reason.
  auto [count, countOk] = h->SystemUserCount();
  EXPECT_FALSE(countOk);
  EXPECT_EQ(count, "busy");
  EXPECT_EQ(h->Msg, "busy");

  // pass
  auto [token, secret] = h->UserToken(9);
  EXPECT_EQ(token, "token");
  EXPECT_EQ(secret, "secret");
  EXPECT_EQ(h->IsRegistered("u", 1), 1);
  h->Maintain(true, "tonight");  // no result

  // LockUser
  auto [key, locked] = h->LockUser(9, {30});
  EXPECT_TRUE(locked);
  EXPECT_EQ(key, "key");
  ASSERT_TRUE(stub_->SetReply("LockUser", "a2{s3\"key\"s6\"locked\"}").ok());
  // Unlike the status-first and status-last operations, a refusal discards the data: the reply
  // contains "key", but the caller gets an empty text and can't mistake it for a held lock.
  auto [noKey, notLocked] = h->LockUser(9);
  EXPECT_FALSE(notLocked);
  EXPECT_EQ(noKey, "");
  EXPECT_EQ(h->Msg, "locked");
  ASSERT_TRUE(stub_->SetReply("LockUser", "a2{s3\"key\"s2\"ok\"}").ok());
}

TEST_F(StubTest, SmsCaptcha) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  struct Case {
    const char* reply;
    bool want;
    const char* msg;  // Msg afterwards
  };
  // Success needs a map of exactly two entries with a boolean true. Msg is replaced only by a text
  // that comes with a false success, so the "ok" of the first row does not show up there.
  const Case cases[] = {
      {"m2{s7\"success\"ts3\"msg\"s2\"ok\"}", true, "start"},
      {"m2{s7\"success\"fs3\"msg\"s5\"wrong\"}", false, "wrong"},
      {"m3{s7\"success\"ts3\"msg\"s2\"ok\"s1\"x\"1}", false, "start"},  // three entries
      {"m1{s7\"success\"t}", false, "start"},                              // one entry
      {"m2{s7\"success\"1s3\"msg\"1}", false, "start"},                    // not a boolean, msg not a text
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->SetReply("SmsCaptcha", c.reply).ok());
    auto h = inst->NewClient();
    // A marker value: if it is still there after the call, the operation did not touch Msg.
    h->Msg = "start";
    EXPECT_EQ(h->SmsCaptcha("13800000000", "1234"), c.want) << c.reply;
    EXPECT_EQ(h->Msg, c.msg) << c.reply;
  }
}

TEST_F(StubTest, CmdMsgQueryTextAndSetUserInfoShortcut) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();
  EXPECT_TRUE(h->CmdMsg(uint64_t{3}, {{"b", "2"}, {"a", "x y"}}));
  h->Msg = "kept";
  // An empty change set returns true before anything is sent, so Msg keeps its old value and the
  // record below holds the CmdMsg call alone.
  EXPECT_TRUE(h->SetUserInfo(uint64_t{3}, {}));
  EXPECT_EQ(h->Msg, "kept");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u) << "SetUserInfo with nothing to set sends nothing";
  // The pairs are joined as a query text in key order, a before b although b was given first, and
  // the space becomes a plus sign.
  EXPECT_EQ(calls[0].args, nlohmann::json::parse(R"([3,"a=x+y&b=2"])"));

  EXPECT_TRUE(h->SetUserInfo(uint64_t{3}, {{"nick", hprose::Value("N")}}));
  EXPECT_EQ(Calls().back().args, nlohmann::json::parse(R"([3,{"nick":"N"}])"));
}

TEST_F(StubTest, GuestLogin) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  struct Case {
    const char* reply;
    bool user;
    const char* msg;
  };
  const Case cases[] = {
      {"a2{s9\"{\"id\":42}\"s2\"ok\"}", true, "ok"},
      {"a2{s8\"{\"id\":0}\"s2\"ok\"}", false, "ok"},   // id 0: none
      {"a2{s9\"{\"id\":42}\"s6\"banned\"}", false, "banned"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->SetReply("GuestLogin", c.reply).ok());
    auto h = inst->NewClient();
    auto u = h->GuestLogin("guest", "dev", 1);
    EXPECT_EQ(u.has_value(), c.user) << c.reply;
    if (u) {
      EXPECT_EQ(u->ID, 42u);
    }
    EXPECT_EQ(h->Msg, c.msg);
  }
}

TEST_F(StubTest, RealAuthAndIPInfo) {
  auto inst = MakeInstance();
  ASSERT_TRUE(inst);
  auto h = inst->NewClient();
  RealauthResult r = h->RealAuth("110101199003071234", "Li");
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Verify);
  EXPECT_EQ(r.ID, 9);
  // Msg receives the complete JSON reply, not just its "msg" member.
  EXPECT_EQ(h->Msg, R"({"status":1,"msg":"ok","id":9,"verify":true,"sex":1})");

  ASSERT_TRUE(stub_->SetReply("RealAuth", "s8\"not json\"").ok());
  testing::internal::CaptureStderr();
  RealauthResult bad = h->RealAuth("x", "y");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "RealAuth keeps the decoder's message, logs nothing";
  // A reply that can't be decoded gives Status -1, and Msg then explains the decoding error
  // instead of repeating the reply.
  EXPECT_EQ(bad.Status, -1);
  EXPECT_NE(h->Msg, "not json");
  EXPECT_FALSE(h->Msg.empty());

  hulvoclient::IPInfo info = h->IPInfo("1.2.3.4");
  EXPECT_EQ(info.Info.CountryName, "CN");
  EXPECT_EQ(info.Info.CityName, "SH");
  EXPECT_EQ(Calls().back().method, "IPInfoJSON");
}

TEST_F(StubTest, ProcessWideClient) {
  // Connect has to succeed before Client is used, since it sets up the process-wide instance that
  // DefaultInstance returns.
  ASSERT_TRUE(Connect(MakeOption()).ok());
  ASSERT_NE(DefaultInstance(), nullptr);
  User u = Client()->UserInfoNoLoginData(uint64_t{123456});
  EXPECT_EQ(u.ID, 123456u);
  auto m = Client()->GetEffortEx(uint64_t{123456}, {11}, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at(1), 1234567890123);
}

}  // namespace
}  // namespace hulvoclient
