// What the dead-letter copy of a message holds when the message is not an
// ordinary one: null and empty keys and values, a value too large for the
// producer (about 1 MiB), a copy the broker refuses for its size once or for
// good. Through the runner on the mock cluster, with a meter that counts
// every outcome; the partition's position passes every such message.

#include <openssl/evp.h>

#include <optional>

#include "dead_letter_fixture.h"
#include "kafka/observer.h"

namespace consumer_test {
namespace {

// Counts what the dead-letter writer tells.
struct Counts final : kafka::DeadLetterMeter {
  std::atomic<int> written{0}, cut{0}, dropped{0}, failed{0};
  std::atomic<size_t> waiting{0};
  std::atomic<bool> failing{false};
  void Written(bool c) override { ++(c ? cut : written); }
  void Dropped() override { ++dropped; }
  void Failed() override { ++failed; }
  void Waiting(size_t n) override { waiting = n; }
  void Failing(std::chrono::steady_clock::time_point, std::string_view why) override { failing = !why.empty(); }
};

struct NoTopic final : kafka::TopicMeter {
  void Done(kafka::Outcome, std::chrono::nanoseconds) override {}
  void Retried(utils::Code, std::chrono::nanoseconds) override {}
  void PassedOver() override {}
};

struct Watching final : kafka::Observer {
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  NoTopic topic;
  kafka::TopicMeter* Topic(std::string_view) override { return &topic; }
  std::shared_ptr<kafka::MemberObserver> NewMember() override { return nullptr; }
  std::chrono::milliseconds StatisticsInterval() const override { return std::chrono::milliseconds(0); }
  std::shared_ptr<kafka::DeadLetterMeter> NewDeadLetter(std::string_view) override { return counts; }
};

// Sends one message; a null pointer is Kafka's null.
void sendRaw(const std::string& bootstrap, const std::string& topic, const std::string* key, const std::string* value) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_conf_set(conf, "message.max.bytes", "4000000", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  static const char kNone = 0;
  auto ptr = [](const std::string* s) -> void* {
    return s == nullptr ? nullptr : const_cast<char*>(s->empty() ? &kNone : s->data());
  };
  ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
                              RD_KAFKA_V_KEY(ptr(key), key ? key->size() : 0),
                              RD_KAFKA_V_VALUE(ptr(value), value ? value->size() : 0),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(rd_kafka_flush(rk, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(rk);
}

std::string sha256(const std::string& v) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(v.data(), v.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

class DeadLetterCopyTest : public DeadLetterTest {
 protected:
  // Runs a member over `src` whose handler gives every message up, until
  // its position reaches `end`; the copies on the dead-letter topic.
  std::vector<testkafka::Record> run(const std::string& src, int64_t end, Watching& watching) {
    const std::string dlt = src + "-dead", group = "g-" + src;
    auto ctx = kafka::NewContext();
    kafka::Options o = testOptions();
    o.observer = std::shared_ptr<kafka::Observer>(&watching, [](kafka::Observer*) {});
    auto c = start(ctx, dlConfig(group, src, dlt),
                   [](const kafka::Message&) {
                     return kafka::HandlerResult{false, utils::Status::NotFound("user not exist: 7")};
                   },
                   2, o);
    EXPECT_TRUE(Eventually([&] { return committed(group, src, 1)[0] == end; }, 30s))
        << "the position stayed at " << committed(group, src, 1)[0] << out_.Text();
    stop(ctx, c);
    return deadLetters(dlt);
  }
};

TEST_F(DeadLetterCopyTest, NullAndEmptyKeysAndValuesStayApart) {
  cluster_.CreateTopic("dlc-null", 1);
  cluster_.CreateTopic("dlc-null-dead", 1);
  const std::string empty, some = "v";
  struct Case {
    const std::string* key;
    const std::string* value;
  } cases[] = {{nullptr, nullptr}, {nullptr, &empty}, {&empty, nullptr}, {&empty, &empty}, {&some, &some}};
  for (const Case& c : cases) sendRaw(cluster_.Bootstrap(), "dlc-null", c.key, c.value);
  Watching w;
  const auto dl = run("dlc-null", 5, w);
  ASSERT_EQ(dl.size(), 5u);
  for (const auto& r : dl) {
    const Case& c = cases[std::stoi(r.Header("dlt.offset"))];
    EXPECT_EQ(r.has_key, c.key != nullptr) << r.offset;
    EXPECT_EQ(r.has_value, c.value != nullptr) << r.offset;
    EXPECT_EQ(r.key, c.key ? *c.key : "");
    EXPECT_EQ(r.value, c.value ? *c.value : "");
    EXPECT_EQ(r.Header("dlt.cut"), "");
  }
  EXPECT_EQ(w.counts->written, 5);
  EXPECT_EQ(w.counts->cut + w.counts->dropped + w.counts->failed, 0);
  EXPECT_EQ(w.counts->waiting, 0u);
}

// A value of 1 MiB less a byte, as a producer with a larger limit may
// send: the copy is cut to the producer's limit (1,000,000 bytes by
// default) and says so; the position passes it.
TEST_F(DeadLetterCopyTest, AMessageTooLargeForTheProducerIsCutToFit) {
  cluster_.CreateTopic("dlc-big", 1);
  cluster_.CreateTopic("dlc-big-dead", 1);
  std::string big(1048575, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string key = "user-1", after = "after";
  sendRaw(cluster_.Bootstrap(), "dlc-big", &key, &big);
  sendRaw(cluster_.Bootstrap(), "dlc-big", &key, &after);
  Watching w;
  const auto dl = run("dlc-big", 2, w);
  ASSERT_EQ(dl.size(), 2u);
  const testkafka::Record& r = dl[0];
  EXPECT_EQ(r.key, key);
  EXPECT_EQ(r.Header("dlt.cut"), "value");
  EXPECT_EQ(r.Header("dlt.value_size"), "1048575");
  EXPECT_EQ(r.Header("dlt.value_sha256"), sha256(big));
  EXPECT_GT(r.value.size(), 990000u);
  EXPECT_LT(r.value.size(), 1000000u);
  EXPECT_EQ(r.value, big.substr(0, r.value.size()));
  EXPECT_EQ(dl[1].value, after);
  EXPECT_EQ(w.counts->cut, 1);
  EXPECT_EQ(w.counts->written, 1);
  EXPECT_TRUE(out_.WaitFor("[g-dlc-big] dead-letter copy of dlc-big/0@0 cut to fit dlc-big-dead")) << out_.Text();
  std::cout << "1 MiB message: copy of " << r.value.size() << " bytes with dlt.cut=" << r.Header("dlt.cut")
            << ", position " << committed("g-dlc-big", "dlc-big", 1)[0] << std::endl;
}

// The broker refuses a copy for its size: a record of the message goes in
// its place; refused for good, the message is passed over with a line.
TEST_F(DeadLetterCopyTest, ACopyTheBrokerRefusesForGoodBecomesARecordOrIsPassedOver) {
  struct Case {
    const char* name;
    size_t refusals;
    bool recorded;
  } cases[] = {{"refused once", 1, true}, {"refused for good", 100000, false}};
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string src = "dlc-refused-" + std::to_string(round++);
    cluster_.CreateTopic(src, 1);
    cluster_.CreateTopic(src + "-dead", 1);
    const std::string key = "k", value = "unknown-user", after = "ok";
    sendRaw(cluster_.Bootstrap(), src, &key, &value);
    failProduce(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, k.refusals);
    Watching w;
    auto ctx = kafka::NewContext();
    const std::string group = "g-" + src;
    kafka::Options o = testOptions();
    o.observer = std::shared_ptr<kafka::Observer>(&w, [](kafka::Observer*) {});
    auto c = start(ctx, dlConfig(group, src, src + "-dead"),
                   [](const kafka::Message&) {
                     return kafka::HandlerResult{false, utils::Status::NotFound("user not exist: 7")};
                   },
                   1, o);
    EXPECT_TRUE(Eventually([&] { return committed(group, src, 1)[0] == 1; }, 30s)) << out_.Text();
    stop(ctx, c);
    produceAgain();
    const auto dl = deadLetters(src + "-dead");
    if (k.recorded) {
      ASSERT_EQ(dl.size(), 1u);
      EXPECT_EQ(dl[0].Header("dlt.cut"), "record");
      EXPECT_FALSE(dl[0].has_key);
      EXPECT_EQ(dl[0].value, "");
      EXPECT_EQ(dl[0].Header("dlt.value_size"), std::to_string(value.size()));
      EXPECT_EQ(dl[0].Header("dlt.key_size"), "1");
      EXPECT_EQ(dl[0].Header("dlt.offset"), "0");
      EXPECT_EQ(w.counts->cut, 1);
      EXPECT_EQ(w.counts->dropped, 0);
    } else {
      EXPECT_TRUE(dl.empty());
      EXPECT_EQ(w.counts->dropped, 1);
      EXPECT_TRUE(out_.WaitFor("[" + group + "] dead-letter write dropped: " + src + "/0@0")) << out_.Text();
    }
    EXPECT_GE(w.counts->failed, 1);
    EXPECT_FALSE(w.counts->failing);
    EXPECT_EQ(w.counts->waiting, 0u);
  }
}

// The forms a copy takes against the limit.
TEST(DeadLetterPlanTest, WholeCutOrRecord) {
  kafka::Message m;
  m.Topic = "t";
  m.Key = utils::Bytes(10, 'k');
  m.Value = utils::Bytes(5000, 'v');
  m.Headers = kafka::DeadLetterHeaders(m, utils::Status::NotFound("x"), std::chrono::system_clock::now());
  using Form = kafka::DeadLetterCopy::Form;
  struct Case {
    size_t limit;
    size_t own_header;  // bytes of one header of the message's own
    bool record;
    Form form;
  } cases[] = {
      {1000000, 0, false, Form::kWhole}, {4000, 0, false, Form::kCut},     {1000000, 0, true, Form::kRecord},
      {4000, 3000, false, Form::kCut},   {4000, 3500, false, Form::kRecord}, {600, 0, false, Form::kRecord},
  };
  for (const Case& c : cases) {
    kafka::Message x = m;
    if (c.own_header > 0) x.Headers.insert(x.Headers.begin(), {"big", utils::Bytes(c.own_header, 'h')});
    const kafka::DeadLetterCopy copy = kafka::PlanDeadLetterCopy(x, c.limit, c.record);
    EXPECT_EQ(copy.form, c.form) << c.limit << " " << c.own_header;
    const size_t size = kafka::DeadLetterCopySize(x, copy);
    if (copy.form != Form::kRecord) {
      EXPECT_LE(size + kafka::kDeadLetterFraming, c.limit);
    }
    if (copy.form == Form::kCut) {
      EXPECT_EQ(size + kafka::kDeadLetterFraming, c.limit);  // as much of the value as fits
    }
    if (copy.form == Form::kRecord) {
      EXPECT_EQ(copy.value_bytes, 0u);
    }
  }
}

}  // namespace
}  // namespace consumer_test
