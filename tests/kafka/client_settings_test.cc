// The configuration's client properties: which ones the consumer takes, which
// the client rejects and which the runner refuses, that secret values never
// show in the error, and that a property reaches the wire.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kafka/client.h"
#include "mock_cluster.h"
#include "tcp_test_server.h"

namespace {

using namespace std::chrono_literals;

// Builds consumers from various client properties and checks what becomes of them. Most of the
// work goes through kafka::NewConsumer against a mock cluster: a table of cases names the expected
// outcome, and failures are examined by the text of their error, including that secrets are masked
// in it. One test plays the broker itself on a plain socket and reads the client id out of the
// first request. The remaining checks call the helpers for secret names, member ids and derived
// settings directly, without any broker.
enum class Outcome { kAccepted, kRejectedByClient, kRefused };

struct Case {
  std::map<std::string, std::string> properties;
  Outcome outcome;
  std::string error_part;  // kRejectedByClient / kRefused: in the error after "err: "
};

class ClientSettingsTest : public ::testing::Test {
 protected:
  // The test framework makes a new fixture object for each test, so the topic is created on a
  // fresh cluster each time.
  void SetUp() override { cluster_.CreateTopic("props", 1); }

  kafka::Config config(std::map<std::string, std::string> properties) {
    kafka::Config c;
    c.Brokers = {cluster_.Bootstrap()};
    c.GroupID = "g-props";
    c.Topic = {"props"};
    c.Properties = std::move(properties);
    return c;
  }

  static kafka::Options options() {
    kafka::Options o;
    // Bounds how long creating a consumer may wait for the cluster, so that a failure does not
    // hold up the run.
    o.connect_timeout = 2s;
    return o;
  }

  testkafka::MockCluster cluster_;
};

TEST_F(ClientSettingsTest, PropertiesAcceptedRejectedOrRefused) {
  // A value the client cannot parse, such as "soon", is rejected by the client, while settings the
  // runner controls are refused by name, even with a value that would be valid. Cooperative-sticky
  // passes alone but not beside range.
  const std::vector<Case> cases = {
      {{{"client.id", "promo-7"}, {"security.protocol", "plaintext"}}, Outcome::kAccepted, ""},
      {{{"session.timeout.ms", "45000"}, {"max.poll.interval.ms", "600000"}}, Outcome::kAccepted, ""},
      {{{"partition.assignment.strategy", "roundrobin,range"}}, Outcome::kAccepted, ""},
      {{{"auto.commit.interval.ms", "500"}, {"isolation.level", "read_committed"}}, Outcome::kAccepted, ""},
      {{{"session.timeout.ms", "soon"}}, Outcome::kRejectedByClient, "session.timeout.ms"},
      {{{"no.such.setting", "1"}}, Outcome::kRejectedByClient, "no.such.setting"},
      {{{"security.protocol", "carrier-pigeon"}}, Outcome::kRejectedByClient, "security.protocol"},
      {{{"group.id", "other"}}, Outcome::kRefused, "kafka.properties: group.id cannot be overridden: set by kafka.groupid"},
      {{{"bootstrap.servers", "x:1"}}, Outcome::kRefused, "bootstrap.servers cannot be overridden: set by kafka.brokers"},
      {{{"metadata.broker.list", "x:1"}}, Outcome::kRefused, "metadata.broker.list cannot be overridden"},
      {{{"enable.auto.offset.store", "true"}}, Outcome::kRefused, "enable.auto.offset.store cannot be overridden"},
      {{{"enable.auto.commit", "false"}}, Outcome::kRefused, "enable.auto.commit cannot be overridden"},
      {{{"auto.commit.enable", "false"}}, Outcome::kRefused, "auto.commit.enable cannot be overridden"},
      {{{"auto.offset.reset", "latest"}}, Outcome::kRefused, "auto.offset.reset cannot be overridden"},
      {{{"enable.partition.eof", "true"}}, Outcome::kRefused, "enable.partition.eof cannot be overridden"},
      {{{"offset.store.method", "file"}}, Outcome::kRefused, "offset.store.method cannot be overridden"},
      {{{"auto.commit.interval.ms", "0"}}, Outcome::kRefused, "auto.commit.interval.ms must be a positive number"},
      {{{"partition.assignment.strategy", "cooperative-sticky"}}, Outcome::kAccepted, ""},
      {{{"partition.assignment.strategy", "range,cooperative-sticky"}}, Outcome::kRefused,
       "cooperative-sticky cannot be listed with an eager strategy"},
      {{{"partition.assignment.strategy", "sticky"}}, Outcome::kRefused,
       "the strategies supported are range, roundrobin and cooperative-sticky"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.properties) label += k + "=" + v + " ";
    // The result lives for one turn of the loop, so a consumer that was accepted is gone before
    // the next case creates its own.
    auto r = kafka::NewConsumer(config(c.properties), options());
    if (c.outcome == Outcome::kAccepted) {
      EXPECT_TRUE(r.ok()) << label << r.status().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << label;
    const std::string msg = r.status().message();
    EXPECT_TRUE(msg.starts_with("invalid consumer config. data: map[")) << label << msg;
    size_t err = msg.find("]. err: ");
    ASSERT_NE(err, std::string::npos) << label << msg;
    // The search starts behind "err: " because the property map printed before it holds the same
    // names. Searching from the start, "session.timeout.ms" would be found there whatever the
    // error says.
    EXPECT_NE(msg.find(c.error_part, err), std::string::npos) << label << msg;
  }
}

TEST_F(ClientSettingsTest, SecretValuesAreMaskedInTheError) {
  // The session time-out "soon" is there to make creation fail, which gives an error text that
  // lists the properties.
  auto r = kafka::NewConsumer(config({{"sasl.password", "pw-1"},
                                      {"ssl.key.password", "pw-2"},
                                      {"ssl.keystore.password", "pw-3"},
                                      {"sasl.oauthbearer.client.secret", "pw-4"},
                                      {"sasl.username", "alice"},
                                      {"session.timeout.ms", "soon"}}),
                              options());
  ASSERT_FALSE(r.ok());
  const std::string msg = r.status().message();
  for (const char* secret : {"pw-1", "pw-2", "pw-3", "pw-4"}) EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  // The key stays readable and the value alone is replaced. The spaces on both sides pin a whole
  // entry of the map, with neighbours before and after it.
  EXPECT_NE(msg.find(" sasl.password:****** "), std::string::npos) << msg;
  EXPECT_NE(msg.find(" sasl.username:alice "), std::string::npos) << msg;

  // A refused setting's error masks them just as well.
  r = kafka::NewConsumer(config({{"sasl.password", "pw-5"}, {"group.id", "x"}}), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("pw-5"), std::string::npos) << r.status().message();
}

TEST(ClientSettingsSecretTest, WhichSettingsAreSecret) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sasl.password", true},          {"ssl.key.password", true},   {"ssl.keystore.password", true},
      {"SASL.Password", true},          {"sasl.oauthbearer.client.secret", true},
      {"ssl.key.pem", true},            {"sasl.oauthbearer.config", true},
      {"plugin.token_secret", true},    {"sasl.username", false},     {"ssl.key.location", false},
      {"client.id", false},             {"security.protocol", false}, {"password.policy", false},
  };
  // Letter case does not matter, as SASL.Password shows. Containing the word is not enough, since
  // password.policy is open, and ssl.key.pem is secret while ssl.key.location, a path, is not.
  for (const auto& [key, secret] : cases) EXPECT_EQ(kafka::IsSecretSetting(key), secret) << key;
  auto masked = kafka::MaskSecretSettings({{"sasl.password", "pw"}, {"client.id", "c"}}, "***");
  EXPECT_EQ(masked, (std::map<std::string, std::string>{{"sasl.password", "***"}, {"client.id", "c"}}));
}

// The client id a consumer announces in the first request it sends to a
// broker (the request header: size, api key, api version, correlation id,
// then the client id as a 16-bit length and its bytes).
TEST(ClientSettingsWireTest, ClientIdReachesTheBroker) {
  tcptest::Server broker;
  kafka::Config c;
  c.Brokers = {"127.0.0.1:" + std::to_string(broker.port())};
  c.GroupID = "g-wire";
  c.Topic = {"props"};
  c.Properties = {{"client.id", "promo-wire-1"}};
  kafka::Options o;
  o.connect_timeout = 1500ms;
  // Creating the consumer blocks until its time-out, so it runs on its own thread while this one
  // acts as the broker.
  std::thread creator([&] {
    auto r = kafka::NewConsumer(c, o);  // nobody answers: fails after the time-out
    EXPECT_FALSE(r.ok());
  });
  std::string client_id;
  if (auto peer = broker.Accept(5s)) {
    auto size = peer->ReadExact(4);
    if (size) {
      // The size is a big-endian 32-bit number, so the bytes 00 00 00 2A give 42. Going through
      // uint8_t keeps a byte of 0x80 or more from being sign-extended where char is signed.
      uint32_t n = (uint32_t(uint8_t((*size)[0])) << 24) | (uint32_t(uint8_t((*size)[1])) << 16) |
                   (uint32_t(uint8_t((*size)[2])) << 8) | uint32_t(uint8_t((*size)[3]));
      // A size of 4096 or more is not read at all, so a garbled length cannot make the test wait
      // for bytes that will not come.
      auto body = n < 4096 ? peer->ReadExact(n) : std::nullopt;
      if (body && body->size() >= 10) {
        // After the size come 2 bytes of api key, 2 of version and 4 of correlation id, so the
        // length of the client id stands at offset 8 and its text at 10. For promo-wire-1 the
        // length is 12.
        size_t len = (size_t(uint8_t((*body)[8])) << 8) | size_t(uint8_t((*body)[9]));
        if (10 + len <= body->size()) client_id = body->substr(10, len);
      }
    }
  }
  // The thread uses c and o by reference and must end before they do. The steps above use plain
  // conditions rather than ASSERT, which would return early and destroy a thread not yet joined.
  creator.join();
  EXPECT_EQ(client_id, "promo-wire-1");
}

// Static membership: one id per member of a process, from kafka.instance_id
// (or the properties' group.instance.id), and the defaults that bound a
// re-join.
TEST(ClientSettingsStaticTest, InstanceIdsAndJoinBound) {
  EXPECT_EQ(kafka::MemberInstanceID("", 0, 1), "");
  EXPECT_EQ(kafka::MemberInstanceID("", 1, 2), "");
  EXPECT_EQ(kafka::MemberInstanceID("host-a", 0, 1), "host-a");
  // With one member the id is used unchanged. From two on the member's index is appended, since
  // two members of a group must not share an instance id.
  EXPECT_EQ(kafka::MemberInstanceID("host-a", 0, 2), "host-a-0");
  EXPECT_EQ(kafka::MemberInstanceID("host-a", 1, 2), "host-a-1");

  kafka::Config c;
  c.Brokers = {"127.0.0.1:1"};
  c.GroupID = "g";
  c.Topic = {"t"};
  auto s = kafka::ConsumerSettings(c);
  EXPECT_FALSE(s.contains("group.instance.id"));
  // 15 s over the session time-out: a join nobody answers ends in 45 s,
  // not librdkafka's 300.
  EXPECT_EQ(s.at("max.poll.interval.ms"), "45000");
  c.InstanceID = "host-a-1";
  c.Properties = {{"session.timeout.ms", "60000"}};
  s = kafka::ConsumerSettings(c);
  EXPECT_EQ(s.at("group.instance.id"), "host-a-1");
  // The bound follows the configured session time-out: 60000 plus 15000.
  EXPECT_EQ(s.at("max.poll.interval.ms"), "75000");
  // Replaces the whole property map, so the session time-out of 60000 is gone as well. A bound
  // given explicitly is kept and not derived.
  c.Properties = {{"max.poll.interval.ms", "600000"}};
  EXPECT_EQ(kafka::ConsumerSettings(c).at("max.poll.interval.ms"), "600000");
}

}  // namespace
