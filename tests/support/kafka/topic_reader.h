#pragma once

// Reads a topic of the mock cluster back from its start, records with their
// headers, for the tests of what the service writes to Kafka.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkafka {

struct Record {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  bool has_key = false;
  std::string value;
  bool has_value = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in order

  // The value of the last header named `name`; empty when none is.
  std::string Header(const std::string& name) const;
};

// Every record of partitions 0..partitions-1 of the topic, read up to their
// ends as the broker has them now, partition by partition in offset order.
// Throws when the broker does not answer within `timeout`.
std::vector<Record> ReadTopic(const std::string& bootstrap, const std::string& topic, int partitions,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testkafka
