// The call pipeline of the RPC client: invoke handlers around the call,
// after filters around the transport, the call context and time-outs. The
// transport here is a function standing in for the network.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "hprose/client.h"
#include "hprose/errors.h"
#include "hprose/rpc_codec.h"

namespace hprose {
namespace {

using namespace std::chrono_literals;

// Answers every call with a fixed reply and remembers what it was sent.
struct FakeServer {
  Bytes reply = "Rs2\"ok\"z";
  std::vector<Bytes> requests;
  std::vector<std::chrono::milliseconds> timeouts;
  Transport transport() {
    return [this](const Bytes& req, const Context& ctx) -> utils::Result<Bytes> {
      requests.push_back(req);
      timeouts.push_back(ctx.timeout());
      return reply;
    };
  }
};

TEST(Client, EncodesTheCallAndDecodesTheReply) {
  Client c;
  FakeServer srv;
  srv.reply = "Ra2{s2\"ok\"m1{1l1234567890123;}}z";
  c.SetTransport(srv.transport());
  auto r = c.Invoke("GetEffortEx", {123456, List{11}, false});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, Value(List{"ok", Map{{1, 1234567890123LL}}}));
  ASSERT_EQ(srv.requests.size(), 1u);
  EXPECT_EQ(srv.requests[0], "Cs11\"GetEffortEx\"a3{i123456;a1{i11;}f}z");

  // A bound method is the same call under its slot name.
  RemoteMethod user = c.Bind("UserInfoNoLoginData");
  srv.reply = "Rs2\"{}\"z";
  auto u = user.Call(uint64_t{4294967296});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, Value("{}"));
  EXPECT_EQ(srv.requests[1], "Cs19\"UserInfoNoLoginData\"a1{l4294967296;}z");
  EXPECT_FALSE(RemoteMethod().Call(1).ok());
}

TEST(Client, FailuresAreErrorValues) {
  Client c;
  EXPECT_FALSE(c.Invoke("Test", {}).ok());  // no transport yet

  FakeServer srv;
  c.SetTransport(srv.transport());
  srv.reply = "Es11\"auth failed\"z";
  EXPECT_EQ(c.Invoke("Test", {}).status().message(), "auth failed");

  srv.reply = "garbage";
  auto bad = c.Invoke("Test", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("hprose: ", 0), 0u);

  // The kinds: the server's own error has none; a reply that cannot be read
  // is Internal, and the transport's kind passes through.
  struct Case {
    Bytes reply;
    utils::Code code;
  };
  const Case cases[] = {
      {"Es11\"auth failed\"z", utils::Code::kUnknown},
      {"garbage", utils::Code::kInternal},
      {"Rs2\"ok\"Rs2\"ok\"z", utils::Code::kInternal},  // two results for one call
      {"Rs2\"ok", utils::Code::kInternal},              // cut off
  };
  for (const Case& k : cases) {
    srv.reply = k.reply;
    EXPECT_EQ(c.Invoke("Test", {}).status().code(), k.code) << k.reply;
  }

  c.SetTransport([](const Bytes&, const Context&) -> utils::Result<Bytes> {
    return utils::Status::UnknownOutcome(kTimeoutError);
  });
  EXPECT_EQ(c.Invoke("Test", {}).status().message(), "timeout");
  EXPECT_EQ(c.Invoke("Test", {}).status().code(), utils::Code::kUnknownOutcome);
}

TEST(Client, TimeoutComesFromTheClientOrTheCall) {
  Client c;
  FakeServer srv;
  c.SetTransport(srv.transport());
  ASSERT_TRUE(c.Invoke("A", {}).ok());
  InvokeSettings s;
  s.timeout = 250ms;
  ASSERT_TRUE(c.Invoke("B", {}, s).ok());
  c.SetTimeout(5s);
  ASSERT_TRUE(c.Invoke("C", {}).ok());
  EXPECT_EQ(srv.timeouts, (std::vector<std::chrono::milliseconds>{30000ms, 250ms, 5000ms}));
}

// What an account-service client builds on: a handler that moves the first
// argument of one method into the context, counts calls and repeats a call
// after a closed-connection error; a filter that puts a prefix built from the
// context in front of the request bytes.
TEST(Client, HandlersAndFiltersWrapTheCall) {
  Client c;
  std::vector<std::string> order;
  std::vector<Bytes> sent;
  int closed_failures = 1;
  c.SetTransport([&](const Bytes& req, const Context&) -> utils::Result<Bytes> {
    order.push_back("transport");
    sent.push_back(req);
    if (closed_failures > 0) {
      --closed_failures;
      return utils::Status::Unavailable(kClientClosedError);
    }
    return Bytes("Rs2\"ok\"z");
  });
  std::atomic<int> calls{0};
  int reinits = 0;
  c.AddInvokeHandler([&](const std::string& name, const List& args, Context& ctx, const InvokeNext& next) {
    order.push_back("outer");
    ++calls;
    if (name == "OpDataX" && !args.empty()) {
      ctx.Set("clientinfo", *args[0].ToText());
      List rest(args.begin() + 1, args.end());
      for (;;) {
        auto r = next(name, rest, ctx);
        if (r.ok() || r.status().code() != utils::Code::kUnavailable) return r;
        ++reinits;  // here the real handler dials again
      }
    }
    return next(name, args, ctx);
  });
  c.AddInvokeHandler([&](const std::string& name, const List& args, Context& ctx, const InvokeNext& next) {
    order.push_back("inner");
    EXPECT_EQ(ctx.method(), "OpDataX");
    return next(name, args, ctx);
  });
  c.AddAfterFilterHandler([&](const Bytes& req, Context& ctx, const FilterNext& next) -> utils::Result<Bytes> {
    order.push_back("filter");
    EXPECT_EQ(ctx.Get("missing"), "");
    Bytes body = "1001|T|S" + ctx.Get("clientinfo");
    body.push_back('\0');
    body += req;
    auto reply = next(body, ctx);
    if (!reply.ok()) return reply;
    return *reply;  // replies carry no prefix
  });

  auto r = c.Invoke("OpDataX", {"|1001|20|3", "add", 7, Map{{1, 5}}, 0, List{}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, Value("ok"));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(reinits, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "filter", "transport", "inner", "filter", "transport"}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::string("1001|T|S|1001|20|3") + '\0' + "Cs7\"OpDataX\"a5{s3\"add\"7m1{15}0a{}}z");
}

TEST(Client, FiltersSeeAndMayReplaceTheReplyBytes) {
  Client c;
  FakeServer srv;
  srv.reply = "XXRs2\"hi\"z";
  c.SetTransport(srv.transport());
  c.AddAfterFilterHandler([](const Bytes& req, Context& ctx, const FilterNext& next) -> utils::Result<Bytes> {
    auto reply = next(req, ctx);
    if (!reply.ok()) return reply;
    return reply->substr(2);
  });
  auto r = c.Invoke("Test", {"hi"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, Value("hi"));
}

TEST(Client, ByReferenceCallsHandTheArgumentsBack) {
  Client c;
  FakeServer srv;
  srv.reply = "R1Aa1{s4\"orig\"}z";
  c.SetTransport(srv.transport());
  std::optional<List> back;
  c.AddInvokeHandler([&](const std::string& name, const List& args, Context& ctx, const InvokeNext& next) {
    auto r = next(name, args, ctx);
    back = ctx.ref_args();
    return r;
  });
  InvokeSettings s;
  s.by_ref = true;
  ASSERT_TRUE(c.Invoke("Swap", {"orig"}, s).ok());
  EXPECT_EQ(srv.requests[0], "Cs4\"Swap\"a1{s4\"orig\"}tz");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, List{"orig"});
}

TEST(Client, UriListIsStoredShuffledAndMustNotBeEmpty) {
  Client c;
  EXPECT_EQ(c.SetURIList({}).message(), "uriList must contain at least one uri");
  EXPECT_EQ(c.URI(), "");
  ASSERT_TRUE(c.SetURIList({"tcp://a:1", "tcp://b:2", "tcp://c:3"}).ok());
  std::vector<std::string> sorted = c.URIList();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"tcp://a:1", "tcp://b:2", "tcp://c:3"}));
  EXPECT_EQ(c.URI(), c.URIList()[0]);
}

}  // namespace
}  // namespace hprose
