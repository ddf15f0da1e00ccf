#pragma once

// One consumed message as the runner hands it to the handler. The record owns
// copies of the client's buffers, so a handler may keep it beyond the call.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/format.h"

namespace kafka {

struct Header {
  std::string Key;
  utils::Bytes Value;
};

struct Message {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  utils::Bytes Key;
  utils::Bytes Value;  // one JSON document for the service's topics
  // No key or no value at all (Kafka's null), as against an empty one: on a
  // compacted topic a null value deletes its key.
  bool NullKey = false;
  bool NullValue = false;
  // Producer's time (or the broker's when the topic keeps append times).
  std::chrono::system_clock::time_point Timestamp;
  // The broker's append time, when the topic keeps append times; zero otherwise.
  std::chrono::system_clock::time_point BlockTimestamp;
  std::vector<Header> Headers;
};

}  // namespace kafka
