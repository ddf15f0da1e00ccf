/*
 * Describes the configuration types to generic code: each table row ties a member to its printed
 * name and its tags. The "yaml" tag gives the key in the document, while the dump prints the row's
 * name and masks the value when the "secret" tag is "true". Rows are dumped in table order, and a
 * member without a row does not appear in the dump. A new member therefore needs its row here as
 * well as its declaration.
 */
#include "cfg/config.h"

namespace cfg {

// One table serves both the db and the maindb section. The numbers carry no limits here; connMySQL
// clamps those it passes to the pool. It does not pass on BatchSize and BatchLingerMs.
const utils::FieldTable<dbConfig>& dbConfig::Fields() {
  // Built on the first call and shared from then on; the language makes concurrent first callers
  // wait for that one construction.
  static const utils::FieldTable<dbConfig> table{
      "cfg.dbConfig",
      {
          utils::Field("Host", &dbConfig::Host, {{"yaml", "host"}}),
          utils::Field("Port", &dbConfig::Port, {{"yaml", "port"}}),
          utils::Field("Dbname", &dbConfig::Dbname, {{"yaml", "dbname"}}),
          utils::Field("User", &dbConfig::User, {{"yaml", "user"}}),
          utils::Field("Pass", &dbConfig::Pass, {{"yaml", "pass"}, {"secret", "true"}}),
          utils::Field("Charset", &dbConfig::Charset, {{"yaml", "charset"}}),
          utils::Field("MaxIdle", &dbConfig::MaxIdle, {{"yaml", "max_idle"}}),
          utils::Field("MaxConn", &dbConfig::MaxConn, {{"yaml", "max_conn"}}),
          utils::Field("ConnectTimeout", &dbConfig::ConnectTimeout, {{"yaml", "connect_timeout"}}),
          utils::Field("ReadTimeout", &dbConfig::ReadTimeout, {{"yaml", "read_timeout"}}),
          utils::Field("WriteTimeout", &dbConfig::WriteTimeout, {{"yaml", "write_timeout"}}),
          utils::Field("LockWaitTimeout", &dbConfig::LockWaitTimeout, {{"yaml", "lock_wait_timeout"}}),
          utils::Field("BatchSize", &dbConfig::BatchSize, {{"yaml", "batch_size"}}),
          utils::Field("BatchLingerMs", &dbConfig::BatchLingerMs, {{"yaml", "batch_linger_ms"}}),
      }};
  return table;
}

// AccessKeySecret is masked twice over, by its tag and by its key, so changing one of them alone
// does not expose it. UsingHTTP has the key "usinghttp", without the underscore that other keys
// have between words.
const utils::FieldTable<SLSConfig>& SLSConfig::Fields() {
  static const utils::FieldTable<SLSConfig> table{
      "cfg.SLSConfig",
      {
          utils::Field("Name", &SLSConfig::Name, {{"yaml", "name"}}),
          utils::Field("Endpoint", &SLSConfig::Endpoint, {{"yaml", "endpoint"}}),
          utils::Field("AccessKeyID", &SLSConfig::AccessKeyID, {{"yaml", "access_key_id"}}),
          utils::Field("AccessKeySecret", &SLSConfig::AccessKeySecret,
                       {{"yaml", "access_key_secret"}, {"secret", "true"}}),
          utils::Field("Source", &SLSConfig::Source, {{"yaml", "source"}}),
          utils::Field("UsingHTTP", &SLSConfig::UsingHTTP, {{"yaml", "usinghttp"}}),
      }};
  return table;
}

const utils::FieldTable<MetricsConfig>& MetricsConfig::Fields() {
  static const utils::FieldTable<MetricsConfig> table{
      "cfg.MetricsConfig",
      {
          utils::Field("Listen", &MetricsConfig::Listen, {{"yaml", "listen"}}),
      }};
  return table;
}

// The section members are shared pointers, which lets the dump show an absent section as nil.
// Names and keys differ in places: HulvoOption stands under "hulvo" and LogLevel under "loglevel".
const utils::FieldTable<Config>& Config::Fields() {
  static const utils::FieldTable<Config> table{
      "cfg.Config",
      {
          utils::Field("LogLevel", &Config::LogLevel, {{"yaml", "loglevel"}}),
          utils::Field("TopicPrefix", &Config::TopicPrefix, {{"yaml", "topic_prefix"}}),
          utils::Field("ConsumerCount", &Config::ConsumerCount, {{"yaml", "consumer_count"}}),
          utils::Field("WorkerCount", &Config::WorkerCount, {{"yaml", "worker_count"}}),
          utils::Field("ExactlyOnce", &Config::ExactlyOnce, {{"yaml", "exactly_once"}}),
          utils::Field("Kafka", &Config::Kafka, {{"yaml", "kafka"}}),
          utils::Field("DB", &Config::DB, {{"yaml", "db"}}),
          utils::Field("MainDB", &Config::MainDB, {{"yaml", "maindb"}}),
          utils::Field("HulvoOption", &Config::HulvoOption, {{"yaml", "hulvo"}}),
          utils::Field("SLS", &Config::SLS, {{"yaml", "sls"}}),
          utils::Field("Metrics", &Config::Metrics, {{"yaml", "metrics"}}),
      }};
  return table;
}

}  // namespace cfg
