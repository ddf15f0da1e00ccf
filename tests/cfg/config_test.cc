// The configuration record as decoded from a YAML document, and its dump.

#include <gtest/gtest.h>

#include "cfg/config.h"
#include "cfg/dump.h"
#include "tesmar/cache.h"
#include "tesmar/decode.h"

namespace {

const char* kFullDocument = R"(
loglevel: -1
topic_prefix: dev_
consumer_count: 2
worker_count: 50.7
kafka:
  brokers: [127.0.0.1:9092, "b:9092"]
  groupid: promotion
  topic: [dev_login, dev_enterexit]
db:
  host: 127.0.0.1
  port: "3306"
  dbname: promotion
  user: svc
  pass: "s3cr3t-db"
  charset: utf8mb4
  max_idle: 5
  max_conn: 20
  connect_timeout: 3
  read_timeout: 40
  write_timeout: 50
  lock_wait_timeout: 7
maindb:
  host: main
  port: '3307'
  pass: "s3cr3t-main"
hulvo:
  ip: 10.0.0.1
  port: 8000
  appid: promo
  authkey: "s3cr3t-auth"
  slow_limit: 300
sls:
  name: svc
  access_key_id: id
  access_key_secret: "s3cr3t-sls"
  usinghttp: yes
)";

// Stores the text as the "content" of config.yaml in a new cache and decodes from there, so no
// call sees the document of an earlier one. The record is not reset here; callers pass a fresh
// one.
utils::Status Decode(const std::string& yaml, cfg::Config& out) {
  tesmar::namespaceCache caches;
  caches.mustGetCache("config.yaml")->set("content", yaml);
  return tesmar::decode(caches, utils::RecordSlot(out), true, "yaml");
}

TEST(ConfigTest, FullDocumentDecodes) {
  cfg::Config c;
  utils::Status st = Decode(kFullDocument, c);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.LogLevel, -1);
  EXPECT_EQ(c.TopicPrefix, "dev_");
  EXPECT_EQ(c.ConsumerCount, 2);
  EXPECT_EQ(c.WorkerCount, 50);
  ASSERT_TRUE(c.Kafka);
  EXPECT_EQ(c.Kafka->Brokers, (std::vector<std::string>{"127.0.0.1:9092", "b:9092"}));
  EXPECT_EQ(c.Kafka->GroupID, "promotion");
  ASSERT_TRUE(c.DB);
  EXPECT_EQ(c.DB->Port, "3306");
  EXPECT_EQ(c.DB->MaxIdle, 5);
  EXPECT_EQ(c.DB->MaxConn, 20);
  EXPECT_EQ(c.DB->ConnectTimeout, 3);
  EXPECT_EQ(c.DB->ReadTimeout, 40);
  EXPECT_EQ(c.DB->WriteTimeout, 50);
  EXPECT_EQ(c.DB->LockWaitTimeout, 7);
  ASSERT_TRUE(c.MainDB);
  EXPECT_EQ(c.MainDB->LockWaitTimeout, 0);
  EXPECT_EQ(c.MainDB->Host, "main");
  EXPECT_EQ(c.MainDB->ReadTimeout, 0) << "absent: the pool's default";
  ASSERT_TRUE(c.HulvoOption);
  EXPECT_EQ(c.HulvoOption->Port, 8000);
  EXPECT_EQ(c.HulvoOption->AuthKey, "s3cr3t-auth");
  EXPECT_EQ(c.HulvoOption->SlowLimit, 300);
  ASSERT_TRUE(c.SLS);
  EXPECT_TRUE(c.SLS->UsingHTTP);
}

TEST(ConfigTest, AbsentKeysAndSections) {
  cfg::Config c;
  // Only the db section is given. The other sections are pointers and must stay null, so that a
  // reader can tell a missing section from one with empty fields; the absent log level reads as 0.
  ASSERT_TRUE(Decode("topic_prefix: x\ndb:\n  host: h\n  port: '1'\n", c).ok());
  EXPECT_EQ(c.LogLevel, 0);
  EXPECT_FALSE(c.MainDB);  // absent, not empty
  EXPECT_FALSE(c.SLS);
  EXPECT_FALSE(c.Kafka);
  EXPECT_FALSE(c.HulvoOption);
  ASSERT_TRUE(c.DB);
  EXPECT_EQ(c.DB->Host, "h");
}

// The batch settings of the db section: absent, they keep the per-message
// path (batch_size 0) and the default linger of 5 ms.
TEST(ConfigTest, BatchSettings) {
  struct Case {
    const char* db;
    int64_t size;
    int64_t linger;
  } cases[] = {
      {"db:\n  host: h\n", 0, 5},
      {"db:\n  batch_size: 256\n", 256, 5},
      {"db:\n  batch_size: 1\n  batch_linger_ms: 0\n", 1, 0},
      {"db:\n  batch_size: 64\n  batch_linger_ms: 20\n", 64, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    cfg::Config record;
    ASSERT_TRUE(Decode(c.db, record).ok());
    ASSERT_TRUE(record.DB);
    EXPECT_EQ(record.DB->BatchSize, c.size);
    EXPECT_EQ(record.DB->BatchLingerMs, c.linger);
  }
}

TEST(ConfigTest, BarePortNumberDoesNotDecode) {
  cfg::Config c;
  utils::Status st = Decode("db:\n  host: h\n  port: 3306\n", c);
  EXPECT_EQ(st.message(), "'db.port' expected type 'string', got unconvertible type 'int'");
  // The same port in quotes decodes, so it is the type that is refused and not the number. A fresh
  // record keeps anything the failed decode may have left out of this check.
  cfg::Config quoted;
  EXPECT_TRUE(Decode("db:\n  host: h\n  port: \"3306\"\n", quoted).ok());
}

TEST(ConfigTest, DumpIsOneLineWithSecretsMasked) {
  cfg::Config c;
  ASSERT_TRUE(Decode(kFullDocument, c).ok());
  // Puts a real line break into a value. The dump must write it as a backslash and an n, which the
  // raw string below spells out, or it would no longer be one line.
  c.TopicPrefix = "line\nfeed";
  std::string dump = cfg::DumpOneLine(c);
  EXPECT_EQ(dump.find('\n'), std::string::npos);
  // The record holds two Pass fields, and the search for a masked Pass below is satisfied by
  // either. Looking for each secret by itself covers both.
  for (const char* secret : {"s3cr3t-db", "s3cr3t-main", "s3cr3t-auth", "s3cr3t-sls"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(dump.find(R"(Pass: "******")"), std::string::npos);
  EXPECT_NE(dump.find(R"(AuthKey: "******")"), std::string::npos);
  EXPECT_NE(dump.find(R"(AccessKeySecret: "******")"), std::string::npos);
  // The ## stands where the nested dump would break the line, followed by two spaces of indent per
  // level: two before DB, four before its fields.
  EXPECT_NE(dump.find(R"(##  DB: &cfg.dbConfig{##    Host: "127.0.0.1",##    Port: "3306",)"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"(Brokers: []string{"127.0.0.1:9092", "b:9092"})"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(TopicPrefix: "line\nfeed")"), std::string::npos) << dump;
  EXPECT_EQ(dump.rfind("&cfg.Config{##  LogLevel: -1,", 0), 0u) << dump;

  cfg::Config empty;  // an empty password is masked too: the dump never tells
  // A section with all defaults, so Pass is empty and still shows six asterisks. MainDB stays null
  // and prints as nil.
  empty.DB = std::make_shared<cfg::dbConfig>();
  std::string short_dump = cfg::DumpOneLine(empty);
  EXPECT_NE(short_dump.find(R"(Pass: "******")"), std::string::npos);
  EXPECT_NE(short_dump.find("MainDB: nil,"), std::string::npos);
}

// The Kafka client properties decode as a text map; in the dump, the value of
// every setting that holds a secret is masked, the others show.
TEST(ConfigTest, KafkaPropertiesDecodeWithSecretsMasked) {
  cfg::Config c;
  ASSERT_TRUE(Decode(R"(
kafka:
  brokers: [b:9092]
  groupid: g
  topic: [t]
  properties:
    security.protocol: SASL_SSL
    sasl.username: alice
    client.id: promo-1
    sasl.password: "s3cr3t-1"
    ssl.key.password: "s3cr3t-2"
    ssl.keystore.password: "s3cr3t-3"
    sasl.oauthbearer.client.secret: "s3cr3t-4"
    my.plugin.Password: "s3cr3t-5"
    ssl.key.pem: "s3cr3t-6"
    session.timeout.ms: "45000"
)",
                     c)
                  .ok());
  ASSERT_TRUE(c.Kafka);
  // Ten entries show that the dotted names stay whole keys of one flat map instead of being split
  // into nested ones.
  EXPECT_EQ(c.Kafka->Properties.size(), 10u);
  // Masking belongs to the dump alone: the decoded record keeps the real password for the client.
  EXPECT_EQ(c.Kafka->Properties.at("sasl.password"), "s3cr3t-1");
  EXPECT_EQ(c.Kafka->Properties.at("session.timeout.ms"), "45000");
  std::string dump = cfg::DumpOneLine(c);
  // The keys of these six differ in form: my.plugin.Password has a capital letter, and ssl.key.pem
  // contains neither "password" nor "secret". All of them must be masked.
  for (const char* secret : {"s3cr3t-1", "s3cr3t-2", "s3cr3t-3", "s3cr3t-4", "s3cr3t-5", "s3cr3t-6"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in " << dump;
  }
  // Masked keys stay visible with asterisks as their value, and a user name is not treated as a
  // secret.
  for (const char* shown : {R"("security.protocol": "SASL_SSL")", R"("sasl.username": "alice")",
                            R"("client.id": "promo-1")", R"("sasl.password": "******")",
                            R"("my.plugin.Password": "******")", R"("session.timeout.ms": "45000")"}) {
    EXPECT_NE(dump.find(shown), std::string::npos) << shown << " not in " << dump;
  }
  EXPECT_NE(dump.find("Properties: map[string]string{"), std::string::npos) << dump;

  // Values are text: a bare number does not decode.
  cfg::Config bare;
  utils::Status st = Decode("kafka:\n  properties:\n    session.timeout.ms: 45000\n", bare);
  EXPECT_FALSE(st.ok());
  // The text of the error is only checked for the path, which must lead to the properties of the
  // kafka section.
  EXPECT_NE(st.message().find("kafka.properties"), std::string::npos) << st.message();
}

// The dead-letter topic is a text of the kafka section; absent, it is empty
// (off).
TEST(ConfigTest, KafkaDeadLetterTopicDecodes) {
  // Two records, so the topic decoded into the first cannot make the second look set.
  cfg::Config on, off;
  ASSERT_TRUE(Decode("kafka:\n  topic: [login]\n  dead_letter_topic: login-dead\n", on).ok());
  ASSERT_TRUE(on.Kafka);
  EXPECT_EQ(on.Kafka->DeadLetterTopic, "login-dead");
  EXPECT_NE(cfg::DumpOneLine(on).find(R"(DeadLetterTopic: "login-dead")"), std::string::npos) << cfg::DumpOneLine(on);
  ASSERT_TRUE(Decode("kafka:\n  topic: [login]\n", off).ok());
  // The kafka section is present in both documents, so an empty topic here means that the key is
  // absent and not that the section is.
  ASSERT_TRUE(off.Kafka);
  EXPECT_TRUE(off.Kafka->DeadLetterTopic.empty());
}

}  // namespace
