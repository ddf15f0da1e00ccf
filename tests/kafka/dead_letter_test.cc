// The dead-letter topic through the runner on the mock cluster: what lands
// there and with which headers, and that a message's offset is committed
// only once its dead-letter write is acknowledged. Counted per message:
// dead-lettered never, once, more.

#include "dead_letter_fixture.h"

namespace consumer_test {
namespace {

// Whether the text has the shape 2024-05-01T09:05:03.007Z.
bool isoTime(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// Every final error lands once on the dead-letter topic with its key, value,
// own headers and origin; messages applied or retried into success do not;
// the stream's positions are committed to its end.
TEST_F(DeadLetterTest, FinalErrorsLandOnceWithTheirOrigin) {
  cluster_.CreateTopic("dl-src", 2);
  cluster_.CreateTopic("dl-dead", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  struct Sent {
    int32_t partition;
    std::string key, value, kind;  // kind: the error kind expected, empty when not dead-lettered
  };
  const std::vector<Sent> sent = {
      {0, "u1", "ok-1", ""},
      {0, "u2", "undecodable-1", "invalid argument"},
      {1, "u3", "retry-1", ""},
      {1, "u4", "unknown-user-1", "not found"},
      {0, "u5", "throws-1", "unknown"},
      {1, "u6", "lost-write-1", "unknown outcome"},
      {0, "", "unknown-user-nokey", "not found"},
      {1, "u7", "ok-2", ""},
  };
  std::map<std::pair<int32_t, int64_t>, const Sent*> at;
  int64_t next[2] = {0, 0};
  for (const Sent& s : sent) {
    p.Send("dl-src", s.partition, s.value, s.key);
    at[{s.partition, next[s.partition]++}] = &s;
  }
  sendWithHeaders(cluster_.Bootstrap(), "dl-src", 1, "u8", "unknown-user-headers",
                  {{"trace", "t-1"}, {"dlt.error", "an older failure"}});
  const int64_t headersAt = next[1]++;

  Runs runs;
  auto ctx = kafka::NewContext();
  const auto before = std::chrono::system_clock::now();
  auto c = start(ctx, dlConfig("g-dl-land", "dl-src", "dl-dead"), handler(runs), 3);
  ASSERT_TRUE(Eventually([&] { return committed("g-dl-land", "dl-src", 2) == std::vector<int64_t>{next[0], next[1]}; }))
      << "positions never passed the dead-lettered messages";
  stop(ctx, c);

  auto dl = deadLetters("dl-dead");
  int lost = 0, once = 0, more = 0, wrong = 0;
  for (const auto& [pos, s] : at) {
    const int n = copies(dl, "dl-src", pos.first, pos.second);
    if (s->kind.empty()) {
      wrong += n;
      EXPECT_EQ(runs.Of(pos.first, pos.second), s->value.starts_with("retry") ? 2 : 1) << s->value;
      continue;
    }
    EXPECT_EQ(runs.Of(pos.first, pos.second), 1) << s->value << ": handled again";
    (n == 0 ? lost : n == 1 ? once : more) += 1;
    for (const auto& r : dl) {
      if (r.Header("dlt.offset") != std::to_string(pos.second) ||
          r.Header("dlt.partition") != std::to_string(pos.first)) {
        continue;
      }
      EXPECT_EQ(r.value, s->value);
      EXPECT_EQ(r.key, s->key);
      EXPECT_TRUE(r.has_key) << s->value;  // sent with a key, empty or not
      EXPECT_EQ(r.Header("dlt.error_kind"), s->kind) << s->value;
      EXPECT_FALSE(r.Header("dlt.error").empty()) << s->value;
      EXPECT_TRUE(isoTime(r.Header("dlt.time"))) << r.Header("dlt.time");
      EXPECT_GE(r.Header("dlt.time"), kafka::DeadLetterTime(before - 1s));
    }
  }
  std::cout << "dead-lettered: " << lost << " lost, " << once << " once, " << more << " more than once, " << wrong
            << " that should not be" << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(once, 5);
  EXPECT_EQ(wrong, 0);

  // The message's own headers travel with it; an older dlt.* one gives way
  // to the latest failure.
  const testkafka::Record* h = nullptr;
  for (const auto& r : dl) {
    if (r.Header("dlt.partition") == "1" && r.Header("dlt.offset") == std::to_string(headersAt)) h = &r;
  }
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Header("trace"), "t-1");
  EXPECT_EQ(h->Header("dlt.error"), "user not exist: 7");
  EXPECT_EQ(std::count_if(h->headers.begin(), h->headers.end(), [](const auto& kv) { return kv.first == "dlt.error"; }),
            1);
  EXPECT_EQ(h->headers.front().first, "trace");
}

// While the dead-letter topic refuses writes the committed position stays
// at the failed message, though the messages after it are done; once writes
// go through, the message is there once and the position passes it. Both a
// failure the producer retries itself and one it reports, which the runner
// writes again after a pause.
TEST_F(DeadLetterTest, OffsetCommittedOnlyAfterTheWriteIsAcknowledged) {
  struct Case {
    const char* name;
    rd_kafka_resp_err_t error;
    bool runner_retries;  // the producer reports the failure
  };
  const std::vector<Case> cases = {
      {"replicas missing", RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, false},
      {"write refused", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, true},
  };
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string src = "dl-ack-" + std::to_string(round), dlt = "dl-ack-dead-" + std::to_string(round);
    const std::string group = "g-dl-ack-" + std::to_string(round++);
    cluster_.CreateTopic(src, 1);
    cluster_.CreateTopic(dlt, 1);
    {
      testkafka::Producer p(cluster_.Bootstrap());
      for (const char* v : {"ok-0", "unknown-user-1", "ok-2", "ok-3"}) p.Send(src, 0, v, "k");
    }
    failProduce(k.error, 100000);

    Runs runs;
    auto ctx = kafka::NewContext();
    auto c = start(ctx, dlConfig(group, src, dlt), handler(runs), 2);
    ASSERT_TRUE(Eventually([&] { return runs.Total() == 4 && committed(group, src, 1)[0] == 1; }));
    // Several commit rounds later the position still waits for the write.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(committed(group, src, 1)[0], 1);
    EXPECT_TRUE(deadLetters(dlt).empty());
    if (k.runner_retries) {
      EXPECT_TRUE(out_.WaitFor("[" + group + "] dead-letter write retrying: " + dlt)) << out_.Text();
    }

    produceAgain();
    EXPECT_TRUE(Eventually([&] { return committed(group, src, 1)[0] == 4; }));
    auto dl = deadLetters(dlt);
    EXPECT_EQ(copies(dl, src, 0, 1), 1);
    EXPECT_EQ(dl.size(), 1u);
    if (k.runner_retries) {
      EXPECT_TRUE(out_.WaitFor("[" + group + "] dead-letter write recovered: " + dlt)) << out_.Text();
    }
    stop(ctx, c);
    EXPECT_EQ(runs.Of(0, 1), 1) << "the failed message was handled again";
  }
}

// What the dead-letter producer is given, what it refuses and how the time
// header reads.
TEST(DeadLetterSettingsTest, SettingsRefusalsAndTime) {
  kafka::Config c;
  c.Brokers = {"127.0.0.1:1", "127.0.0.1:2"};
  c.GroupID = "g";
  c.Topic = {"login", "enterexit"};
  c.DeadLetterTopic = "login-dead";
  c.Properties = {{"security.protocol", "SASL_SSL"}, {"sasl.username", "alice"}, {"sasl.password", "pw-1"},
                  {"client.id", "promo-1"},          {"session.timeout.ms", "45000"},
                  {"group.instance.id", "member-1"}, {"max.poll.interval.ms", "600000"},
                  {"auto.offset.reset", "latest"}};
  auto s = kafka::DeadLetterSettings(c);
  EXPECT_EQ(s.at("bootstrap.servers"), "127.0.0.1:1,127.0.0.1:2");
  EXPECT_EQ(s.at("security.protocol"), "SASL_SSL");
  EXPECT_EQ(s.at("sasl.username"), "alice");
  EXPECT_EQ(s.at("sasl.password"), "pw-1");
  EXPECT_EQ(s.at("client.id"), "promo-1");
  EXPECT_EQ(s.at("enable.idempotence"), "true");
  EXPECT_EQ(s.at("acks"), "all");
  for (const char* consumerOnly : {"session.timeout.ms", "group.instance.id", "max.poll.interval.ms",
                                   "auto.offset.reset", "group.id"}) {
    EXPECT_FALSE(s.contains(consumerOnly)) << consumerOnly;
  }

  struct Case {
    std::map<std::string, std::string> properties;
    std::string dlt;
    std::string error_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"client.id", "x"}, {"acks", "all"}, {"enable.idempotence", "true"}}, "dead", ""},
      {{{"compression.type", "lz4"}, {"message.timeout.ms", "60000"}}, "dead", ""},
      {{}, "login", "kafka.dead_letter_topic login is one of kafka.topic"},
      {{{"acks", "1"}}, "dead", "acks cannot be overridden"},
      {{{"request.required.acks", "0"}}, "dead", "request.required.acks cannot be overridden"},
      {{{"enable.idempotence", "false"}}, "dead", "enable.idempotence cannot be turned off"},
      {{{"transactional.id", "t"}}, "dead", "transactional.id cannot be used"},
      {{{"compression.type", "pigeon"}}, "dead", "pigeon"},
      {{{"sasl.password", "pw-2"}, {"acks", "1"}}, "dead", "acks"},
  };
  for (const Case& k : cases) {
    kafka::Config cc = c;
    cc.Properties = k.properties;
    cc.DeadLetterTopic = k.dlt;
    auto d = kafka::DeadLetter::New(cc, "g");
    if (k.error_part.empty()) {
      EXPECT_TRUE(d.ok()) << d.status().message();
      continue;
    }
    ASSERT_FALSE(d.ok()) << k.error_part;
    const std::string msg = d.status().message();
    EXPECT_TRUE(msg.starts_with("invalid dead-letter producer config. data: map[")) << msg;
    EXPECT_NE(msg.find(k.error_part, msg.find("]. err: ")), std::string::npos) << msg;
    EXPECT_EQ(msg.find("pw-2"), std::string::npos) << msg;
  }

  using namespace std::chrono;
  const auto t = sys_days(year(2024) / 5 / 1) + 9h + 5min + 3s + 7ms;
  EXPECT_EQ(kafka::DeadLetterTime(t), "2024-05-01T09:05:03.007Z");
  EXPECT_EQ(kafka::DeadLetterTime(sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 999ms),
            "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace consumer_test
