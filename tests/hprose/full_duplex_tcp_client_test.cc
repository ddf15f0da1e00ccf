// The full-duplex TCP transport against a raw TCP server that the test
// drives frame by frame.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hprose/errors.h"
#include "hprose/full_duplex_tcp_client.h"
#include "hprose/rpc_codec.h"
#include "tcp_test_server.h"

namespace hprose {
namespace {

using namespace std::chrono_literals;
using Reply = utils::Result<Bytes>;

class FullDuplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewFullDuplexTCPClient({server_.Uri()});
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = *c;
  }

  // Dials and accepts the server side of the new connection.
  std::unique_ptr<tcptest::Peer> Connect() {
    utils::Status s = client_->Init();
    EXPECT_TRUE(s.ok()) << s.message();
    auto peer = server_.Accept();
    EXPECT_NE(peer, nullptr);
    return peer;
  }

  std::future<Reply> CallAsync(Bytes body, std::chrono::milliseconds timeout = 5s) {
    return std::async(std::launch::async, [this, body = std::move(body), timeout] {
      Context ctx("Test", timeout);
      return client_->SendAndReceive(body, ctx);
    });
  }

  static bool Done(std::future<Reply>& f, std::chrono::milliseconds within = 0ms) {
    return f.wait_for(within) == std::future_status::ready;
  }

  tcptest::Server server_;
  std::shared_ptr<FullDuplexTCPClient> client_;
};

TEST_F(FullDuplexTest, IdsStartAtOneAndKeepCountingAcrossInit) {
  auto peer = Connect();
  for (uint32_t want : {1u, 2u}) {
    auto call = CallAsync("req" + std::to_string(want));
    auto f = peer->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->full_duplex);
    EXPECT_EQ(f->id, want);
    EXPECT_EQ(f->body, "req" + std::to_string(want));
    ASSERT_TRUE(peer->WriteFrame(f->id, "reply" + std::to_string(want)));
    auto r = call.get();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, "reply" + std::to_string(want));
  }

  // A new Init dials again and ends the previous connection.
  auto peer2 = Connect();
  EXPECT_TRUE(peer->WaitEof());
  auto call = CallAsync("after");
  auto f = peer2->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->id, 3u);
  ASSERT_TRUE(peer2->WriteFrame(f->id, "ok"));
  EXPECT_EQ(*call.get(), "ok");
}

TEST_F(FullDuplexTest, BodiesAroundTheWriteSizeLimitsArriveWhole) {
  auto peer = Connect();
  for (size_t n : {0, 504, 505, 1016, 1017, 1400, 1401, 70000}) {
    SCOPED_TRACE(n);
    Bytes body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 7);
    auto call = CallAsync(body);
    auto f = peer->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->body, body);
    ASSERT_TRUE(peer->WriteFrame(f->id, body));  // echoed back, same size
    auto r = call.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, body);
  }
}

TEST_F(FullDuplexTest, RepliesAreMatchedByIdInAnyOrder) {
  auto peer = Connect();
  std::vector<std::future<Reply>> calls;
  std::vector<tcptest::Frame> frames;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(CallAsync("c" + std::to_string(i)));
    auto f = peer->ReadFrame();
    ASSERT_TRUE(f.has_value());
    frames.push_back(*f);
  }
  // Answer in reverse order, the last one with an empty body, all in one write.
  std::string out = tcptest::EncodeFrame(frames[2].id, "") + tcptest::EncodeFrame(frames[1].id, "r-" + frames[1].body) +
                    tcptest::EncodeFrame(frames[0].id, "r-" + frames[0].body);
  ASSERT_TRUE(peer->Write(out));
  for (int i = 0; i < 3; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, i == 2 ? "" : "r-c" + std::to_string(i));
  }
}

TEST_F(FullDuplexTest, AdmissionWaitsForAFreePlace) {
  client_->MaxConcurrentRequests = 2;
  auto peer = Connect();
  auto a = CallAsync("a");
  auto b = CallAsync("b", 300ms);
  auto fa = peer->ReadFrame();
  auto fb = peer->ReadFrame();
  ASSERT_TRUE(fa && fb);

  // A third call waits for admission: nothing reaches the server.
  auto c = CallAsync("c");
  EXPECT_TRUE(peer->NothingArrives(150ms));
  EXPECT_FALSE(Done(c));

  // b's time-out frees a place (the wait for admission has no limit of its own).
  auto rb = b.get();
  EXPECT_EQ(rb.status().message(), "timeout");
  EXPECT_EQ(rb.status().code(), utils::Code::kUnknownOutcome);
  auto fc = peer->ReadFrame();
  ASSERT_TRUE(fc.has_value());
  EXPECT_EQ(fc->body, "c");

  // With a and c outstanding, d waits until a reply frees a place.
  auto d = CallAsync("d");
  EXPECT_TRUE(peer->NothingArrives(150ms));
  ASSERT_TRUE(peer->WriteFrame(fa->body == "a" ? fa->id : fb->id, "A"));
  auto fd = peer->ReadFrame();
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(fd->body, "d");
  EXPECT_TRUE(a.get().ok());

  // e waits; the server closing the connection answers c and d with the read
  // error and e with the closed error.
  auto e = CallAsync("e");
  EXPECT_TRUE(peer->NothingArrives(150ms));
  peer->Close();
  // c and d had been written: their outcome is unknown. e never left.
  struct Case {
    const char* what;
    utils::Status got;
    const char* message;
    utils::Code code;
  };
  const Case cases[] = {
      {"c", c.get().status(), "EOF", utils::Code::kUnknownOutcome},
      {"d", d.get().status(), "EOF", utils::Code::kUnknownOutcome},
      {"e", e.get().status(), kClientClosedError, utils::Code::kUnavailable},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.got.message(), k.message) << k.what;
    EXPECT_EQ(k.got.code(), k.code) << k.what << ": " << utils::CodeName(k.got.code());
  }
  EXPECT_EQ(client_->AdmittedCount(), 0);
}

TEST_F(FullDuplexTest, LateReplyAfterTimeoutIsDropped) {
  auto peer = Connect();
  auto start = std::chrono::steady_clock::now();
  auto late = CallAsync("late", 200ms);
  auto f = peer->ReadFrame();
  ASSERT_TRUE(f.has_value());
  auto r = late.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.status().message(), "timeout");
  EXPECT_EQ(client_->AdmittedCount(), 0);

  auto next = CallAsync("next");
  auto fn = peer->ReadFrame();
  ASSERT_TRUE(fn.has_value());
  // The late reply, a reply to an id never handed out and a short-form reply
  // are all dropped; the connection stays usable.
  ASSERT_TRUE(peer->WriteFrame(f->id, "stale"));
  ASSERT_TRUE(peer->WriteFrame(987654, "unknown"));
  ASSERT_TRUE(peer->Write(tcptest::EncodeShortFrame("short")));
  EXPECT_FALSE(Done(next, 100ms));
  ASSERT_TRUE(peer->WriteFrame(fn->id, "fresh"));
  EXPECT_EQ(*next.get(), "fresh");
  EXPECT_EQ(client_->AdmittedCount(), 0);
  EXPECT_FALSE(client_->IsClosed());
}

TEST_F(FullDuplexTest, ServerCloseAnswersEveryWaiterAndLaterCallsFailAtOnce) {
  auto peer = Connect();
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(CallAsync("w" + std::to_string(i)));
    ASSERT_TRUE(peer->ReadFrame().has_value());
  }
  peer->Close();
  for (auto& c : calls) EXPECT_EQ(c.get().status().message(), "EOF");
  EXPECT_TRUE(client_->IsClosed());

  // Failed at once: a call that waited would end in "timeout" instead.
  auto r = CallAsync("after").get();
  EXPECT_EQ(r.status().message(), kClientClosedError);
  EXPECT_EQ(r.status().code(), utils::Code::kUnavailable);
  EXPECT_EQ(server_.Accept(100ms), nullptr);  // nothing dialled

  // Init opens the client again.
  auto peer2 = Connect();
  auto again = CallAsync("again");
  auto f = peer2->ReadFrame();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(peer2->WriteFrame(f->id, "back"));
  EXPECT_EQ(*again.get(), "back");
}

TEST_F(FullDuplexTest, AResetConnectionGivesTheSameErrorToAllWaiters) {
  auto peer = Connect();
  auto a = CallAsync("a");
  auto b = CallAsync("b");
  ASSERT_TRUE(peer->ReadFrame() && peer->ReadFrame());
  peer->Reset();
  auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra.ok());
  EXPECT_EQ(ra.status().message(), rb.status().message());
  EXPECT_EQ(ra.status().code(), utils::Code::kUnknownOutcome);
  EXPECT_NE(ra.status().message().find("connection reset by peer"), std::string::npos) << ra.status().message();
}

TEST_F(FullDuplexTest, OldConnectionNeverTouchesTheNewOne) {
  auto old_peer = Connect();
  auto pending = CallAsync("pending");
  ASSERT_TRUE(old_peer->ReadFrame().has_value());

  auto new_peer = Connect();
  // The caller of the replaced connection is answered, not left to time out.
  EXPECT_EQ(pending.get().status().message(), kClientClosedError);

  // Traffic and the end of the old connection have no effect on the new one.
  old_peer->WriteFrame(1, "stale");
  old_peer->Close();
  auto call = CallAsync("new");
  auto f = new_peer->ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "new");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(client_->IsClosed());
  ASSERT_TRUE(new_peer->WriteFrame(f->id, "fine"));
  EXPECT_EQ(*call.get(), "fine");
}

TEST_F(FullDuplexTest, CallsBeforeInitAndAfterCloseFailAtOnce) {
  EXPECT_EQ(CallAsync("x").get().status().message(), kClientClosedError);
  auto peer = Connect();
  auto waiting = CallAsync("w");
  ASSERT_TRUE(peer->ReadFrame().has_value());
  client_->Close();
  EXPECT_EQ(waiting.get().status().message(), kClientClosedError);
  EXPECT_EQ(CallAsync("y").get().status().message(), kClientClosedError);
  EXPECT_TRUE(peer->WaitEof());
}

TEST_F(FullDuplexTest, FailedInitReportsTheDialErrorAndChangesNothing) {
  tcptest::Server closed;
  std::string uri = closed.Uri();
  closed.StopListening();
  auto c = NewFullDuplexTCPClient({uri});
  ASSERT_TRUE(c.ok());
  utils::Status s = (*c)->Init();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("connection refused"), std::string::npos) << s.message();
  EXPECT_EQ(s.code(), utils::Code::kUnavailable);
  EXPECT_TRUE((*c)->IsClosed());

  auto bad = NewFullDuplexTCPClient({"tcp4://no-such-host.invalid:1/"});
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE((*bad)->Init().ok());

  // A failed re-dial leaves an open connection as it was.
  auto peer = Connect();
  server_.StopListening();
  EXPECT_FALSE(client_->Init().ok());
  EXPECT_FALSE(client_->IsClosed());
  auto call = CallAsync("still");
  auto f = peer->ReadFrame();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(peer->WriteFrame(f->id, "open"));
  EXPECT_EQ(*call.get(), "open");
}

// The heartbeat: an idle connection whose peer answers the probes stays;
// once the peer falls silent (it reads but never answers, as a stopped
// process or a black-holed link), the connection is closed within the probe's
// time-out: the call in flight ends as UnknownOutcome, OnBroken hears the
// cause once, and later calls fail at once.
TEST_F(FullDuplexTest, ASilentPeerIsFoundByTheHeartbeat) {
  client_->HeartbeatInterval = 100ms;
  client_->ProbeTimeout = 300ms;
  client_->ProbeBody = [] { return Bytes("probe"); };
  // What OnBroken heard; shared, since the client (a member of the fixture)
  // outlives this body.
  struct Heard {
    std::mutex mu;
    std::vector<std::string> causes;
    std::vector<std::string> Get() {
      std::lock_guard<std::mutex> l(mu);
      return causes;
    }
  };
  auto heard = std::make_shared<Heard>();
  client_->OnBroken = [heard](const utils::Status& cause) {
    std::lock_guard<std::mutex> l(heard->mu);
    heard->causes.push_back(std::string(utils::CodeName(cause.code())) + ": " + cause.message());
  };
  auto peer = Connect();
  // Answered probes, each after its interval of silence.
  for (int i = 0; i < 3; ++i) {
    auto f = peer->ReadFrame(2s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->body, "probe");
    ASSERT_TRUE(peer->WriteFrame(f->id, "Fa0{}z"));
  }
  EXPECT_FALSE(client_->IsClosed());

  // A call goes out, and from now on nothing is answered.
  auto call = CallAsync("req", 30s);
  auto f = peer->ReadFrame(2s);
  ASSERT_TRUE(f.has_value());
  if (f->body == "probe") f = peer->ReadFrame(2s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "req");
  ASSERT_TRUE(Done(call, 10s)) << "the silence was not found";
  Reply r = call.get();
  EXPECT_EQ(r.status().code(), utils::Code::kUnknownOutcome) << r.status().message();
  EXPECT_NE(r.status().message().find("no answer from 127.0.0.1:"), std::string::npos) << r.status().message();
  EXPECT_TRUE(client_->IsClosed());
  // Told just after the callers are answered.
  for (int i = 0; i < 500 && heard->Get().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> broken = heard->Get();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].rfind("unavailable: no answer from 127.0.0.1:", 0), 0u) << broken[0];
  auto later = CallAsync("later");
  ASSERT_TRUE(Done(later, 2s));
  EXPECT_EQ(later.get().status().message(), kClientClosedError);

  // A new connection to a peer that answers works again; Close tells nobody.
  auto peer2 = Connect();
  auto again = CallAsync("again");
  auto g = peer2->ReadFrame(2s);
  ASSERT_TRUE(g.has_value());
  if (g->body == "probe") g = peer2->ReadFrame(2s);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(peer2->WriteFrame(g->id, "ok"));
  EXPECT_EQ(*again.get(), "ok");
  client_->Close();
  EXPECT_EQ(heard->Get().size(), 1u);
}

// Ping: one probe, answered or timed out, on the current connection.
TEST_F(FullDuplexTest, PingIsAnsweredOrTimesOut) {
  client_->ProbeBody = [] { return Bytes("z"); };
  auto peer = Connect();
  auto ping = std::async(std::launch::async, [this] { return client_->Ping(2s); });
  auto f = peer->ReadFrame(2s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "z");
  ASSERT_TRUE(peer->WriteFrame(f->id, "Fa0{}z"));
  EXPECT_TRUE(ping.get().ok());
  utils::Status silent = client_->Ping(100ms);
  EXPECT_EQ(silent.code(), utils::Code::kUnknownOutcome) << silent.message();
}

TEST(FullDuplexUris, SchemesAreChecked) {
  EXPECT_EQ(NewFullDuplexTCPClient({}).status().message(), "uriList must contain at least one uri");
  EXPECT_EQ(NewFullDuplexTCPClient({"http://a:1/"}).status().message(), "This client desn't support http scheme.");
  EXPECT_EQ(NewFullDuplexTCPClient({"tcp4://a:1/", "tcp6://b:1/"}).status().message(),
            "Not support multiple protocol");
  EXPECT_TRUE(NewFullDuplexTCPClient({"tcp://a:1/", "tcp://b:2/"}).ok());
}

// The whole call pipeline over the connection: encoding, an after filter
// adding a prefix, the frame, and decoding of the reply.
TEST_F(FullDuplexTest, InvokeOverTheConnection) {
  client_->AddAfterFilterHandler([](const Bytes& req, Context& ctx, const FilterNext& next) {
    return next(std::string("prefix") + '\0' + req, ctx);
  });
  auto peer = Connect();
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto f = peer->ReadFrame();
      if (!f) return;
      auto req = DecodeRequest(f->body.substr(f->body.find('\0') + 1));
      if (!req.ok() || req->calls.empty()) return;
      const Call& c = req->calls[0];
      Bytes reply = c.name == "Fail" ? EncodeError("auth failed") : *EncodeResult(Value(List{"ok", c.args[0]}));
      peer->WriteFrame(f->id, reply);
    }
  });
  auto r = client_->Invoke("GetEffortEx", {123456, List{11}, false});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, Value(List{"ok", 123456}));
  EXPECT_EQ(client_->Invoke("Fail", {}).status().message(), "auth failed");
  server.join();
}

// Many callers on one connection, answered out of order by a server thread.
TEST_F(FullDuplexTest, ConcurrentCallersEachGetTheirOwnReply) {
  client_->MaxConcurrentRequests = 16;
  auto peer = Connect();
  constexpr int kCallers = 8, kCalls = 200;
  std::thread server([&] {
    std::vector<tcptest::Frame> held;
    auto flush = [&] {
      std::string out;
      for (auto it = held.rbegin(); it != held.rend(); ++it) out += tcptest::EncodeFrame(it->id, "re:" + it->body);
      peer->Write(out);
      held.clear();
    };
    for (int n = 0; n < kCallers * kCalls;) {
      // Replies go out in reverse order, four at a time or when no more
      // requests come for a moment.
      if (!held.empty() && (held.size() == 4 || peer->NothingArrives(2ms))) {
        flush();
        continue;
      }
      auto f = peer->ReadFrame();
      if (!f) return;
      held.push_back(*f);
      ++n;
    }
    flush();
  });
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        Context ctx("Test", 10s);
        auto r = client_->SendAndReceive(body, ctx);
        if (r.ok() && *r == "re:" + body) ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  server.join();
  EXPECT_EQ(good.load(), kCallers * kCalls);
  EXPECT_EQ(client_->AdmittedCount(), 0);
}

// Requests queued while the send loop writes go out together, in as many
// writes as the socket takes: with a small send buffer and a server that
// reads only once all are queued, the writes stop part-way through frames.
// Every frame arrives whole and in order of its id within the stream, and
// every caller gets its own reply.
TEST_F(FullDuplexTest, QueuedFramesGoOutTogetherThroughPartialWrites) {
  client_->WriteBuffer = 4096;
  auto peer = Connect();
  constexpr int kCallers = 48;
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // Bodies of many sizes, up to several times the send buffer.
    calls.push_back(CallAsync(std::to_string(i) + ":" + std::string(static_cast<size_t>(i) * 997 % 20000, 'a' + i % 26),
                              10s));
  }
  std::vector<tcptest::Frame> got;
  for (int i = 0; i < kCallers; ++i) {
    auto f = peer->ReadFrame();
    ASSERT_TRUE(f.has_value()) << "frame " << i;
    got.push_back(*f);
  }
  std::string replies;
  for (const auto& f : got) {
    size_t colon = f.body.find(':');
    ASSERT_NE(colon, std::string::npos);
    int i = std::stoi(f.body.substr(0, colon));
    EXPECT_EQ(f.body.size(), colon + 1 + static_cast<size_t>(i) * 997 % 20000) << "frame of caller " << i;
    EXPECT_EQ(f.body.find_first_not_of(static_cast<char>('a' + i % 26), colon + 1), std::string::npos);
    replies += tcptest::EncodeFrame(f.id, "re:" + f.body.substr(0, colon));
  }
  ASSERT_TRUE(peer->Write(replies));
  for (int i = 0; i < kCallers; ++i) {
    Reply r = calls[static_cast<size_t>(i)].get();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, "re:" + std::to_string(i));
  }
  EXPECT_EQ(client_->AdmittedCount(), 0);
}

// Many replies in one read, among them a short-form frame and a reply for
// an id nobody waits for, and the last one split across two writes: each
// waiting caller gets its own, the others are passed over.
TEST_F(FullDuplexTest, ManyRepliesInOneRead) {
  auto peer = Connect();
  constexpr int kCallers = 300;
  std::vector<std::future<Reply>> calls;
  std::vector<tcptest::Frame> got;
  for (int i = 0; i < kCallers; ++i) calls.push_back(CallAsync(std::to_string(i), 10s));
  for (int i = 0; i < kCallers; ++i) {
    auto f = peer->ReadFrame();
    ASSERT_TRUE(f.has_value());
    got.push_back(*f);
  }
  std::string out;
  for (size_t k = 0; k < got.size(); ++k) {
    const auto& f = got[got.size() - 1 - k];  // in reverse order
    out += tcptest::EncodeFrame(f.id, "re:" + f.body);
    if (k == 10) out += tcptest::EncodeShortFrame("no id");
    if (k == 20) out += tcptest::EncodeFrame(0x7fff0000u, "nobody's");
  }
  const std::string last = tcptest::EncodeFrame(got.front().id, "re:" + got.front().body);
  out.resize(out.size() - last.size() + 5);  // the last reply in two parts
  ASSERT_TRUE(peer->Write(out));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(peer->Write(last.substr(5)));
  for (int i = 0; i < kCallers; ++i) {
    Reply r = calls[static_cast<size_t>(i)].get();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, "re:" + std::to_string(i));
  }
  EXPECT_EQ(client_->AdmittedCount(), 0);
  EXPECT_FALSE(client_->IsClosed());
}

}  // namespace
}  // namespace hprose
