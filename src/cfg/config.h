#pragma once

// The service configuration record and its sections, with the keys under
// which they stand in the configuration document (tag name "yaml"). A section
// the document does not contain stays absent (null), not empty.

#include <cstdint>
#include <memory>
#include <string>

#include "hulvoclient/option.h"
#include "kafka/config.h"
#include "utils/fields.h"

namespace cfg {

// One database connection section.
struct dbConfig {
  std::string Host;
  std::string Port;  // text: a bare number in the document does not decode
  std::string Dbname;
  std::string User;
  std::string Pass;  // secret: masked in the configuration dump
  std::string Charset;
  int64_t MaxIdle = 0;  // idle connections kept; 0 or less: the pool's default
  int64_t MaxConn = 0;  // bound on open connections; 0 or less: none
  // Seconds; 0 or less: the defaults (10 connect, 30 read, 30 write).
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  // Seconds a statement waits for a lock, set per session; 0 or less: 10.
  int64_t LockWaitTimeout = 0;
  // Messages applied together in one read and one transaction; absent, 0 or
  // 1: each message on its own, statement for statement. Read at start, of
  // the db section only; above 1 it needs exactly_once.
  int64_t BatchSize = 0;
  // Milliseconds a batch waits for more messages to become ready before it
  // goes with what it has; 0 or less: no wait.
  int64_t BatchLingerMs = 5;

  static const utils::FieldTable<dbConfig>& Fields();
};

// Log-service settings: accepted and decoded, without effect on the service.
struct SLSConfig {
  std::string Name;
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;  // secret: masked in the configuration dump
  std::string Source;
  bool UsingHTTP = false;

  static const utils::FieldTable<SLSConfig>& Fields();
};

// The metrics and health endpoint (key "metrics").
struct MetricsConfig {
  // "host:port" the endpoint listens on; empty: no endpoint, nothing counted.
  std::string Listen;

  static const utils::FieldTable<MetricsConfig>& Fields();
};

struct Config {
  int8_t LogLevel = 0;          // loglevel: -1 Debug, 0 Info, 1 Warn, 2 Error, ...
  std::string TopicPrefix;      // topic_prefix: stripped from topic names by the router
  int64_t ConsumerCount = 0;    // consumer_count: consumer-group members to run
  int64_t WorkerCount = 0;      // worker_count: messages in flight per member
  bool ExactlyOnce = false;     // exactly_once: record non-idempotent messages with their effect
  std::shared_ptr<kafka::Config> Kafka;               // kafka
  std::shared_ptr<dbConfig> DB;                       // db: the default handle db::Obj()
  std::shared_ptr<dbConfig> MainDB;                   // maindb: the handle cfg::MainDB()
  std::shared_ptr<hulvoclient::Option> HulvoOption;   // hulvo
  std::shared_ptr<SLSConfig> SLS;                     // sls
  std::shared_ptr<MetricsConfig> Metrics;             // metrics: read at start

  static const utils::FieldTable<Config>& Fields();
};

}  // namespace cfg
