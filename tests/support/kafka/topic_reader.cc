/*
 * Reads a topic to its end with a short-lived librdkafka consumer that is assigned the partitions
 * directly instead of subscribing through the group. Records are collected per partition while
 * polling and joined afterwards, so the result does not depend on how partitions interleave on
 * arrival. Polling stops once each partition has reported its end or the deadline passes; the
 * second case throws.
 */
#include "topic_reader.h"

#include <librdkafka/rdkafka.h>

#include <stdexcept>

namespace testkafka {

std::string Record::Header(const std::string& name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    // No early exit: a later header of the same name overwrites an earlier one.
    if (k == name) out = v;
  }
  return out;
}

std::vector<Record> ReadTopic(const std::string& bootstrap, const std::string& topic, int partitions,
                              std::chrono::milliseconds timeout) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Without enable.partition.eof librdkafka reports no end of partition, and the loop below would
  // run into its timeout.
  for (auto [k, v] : {std::pair<const char*, std::string>{"bootstrap.servers", bootstrap},
                      {"group.id", "topic-reader"},
                      {"enable.auto.commit", "false"},
                      {"enable.partition.eof", "true"},
                      {"log_level", "0"}}) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(err);
    }
  }
  // On success the handle takes over conf; on failure conf still belongs to this function and must
  // be destroyed.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error(err);
  }
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    // The explicit start offset keeps offsets committed for the group from moving the start.
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);

  std::vector<std::vector<Record>> by_partition(static_cast<size_t>(partitions));
  int at_end = 0;
  std::vector<bool> ended(static_cast<size_t>(partitions), false);
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string failure;
  while (at_end < partitions && std::chrono::steady_clock::now() < end) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      // A partition can report its end again after new records. With two partitions, two ends from
      // partition 0 must leave at_end at 1, or partition 1 would be cut short.
      if (m->partition >= 0 && m->partition < partitions && !ended[m->partition]) {
        ended[m->partition] = true;
        ++at_end;
      }
    } else if (m->err) {
      // An error does not end the reading; the latest text is kept for the exception.
      failure = rd_kafka_message_errstr(m);
    } else if (m->partition >= 0 && m->partition < partitions) {
      Record r;
      r.partition = m->partition;
      r.offset = m->offset;
      // Tells a null key from an empty one, since both leave r.key empty.
      r.has_key = m->key != nullptr;
      if (m->key) r.key.assign(static_cast<const char*>(m->key), m->key_len);
      r.has_value = m->payload != nullptr;
      if (m->payload) r.value.assign(static_cast<const char*>(m->payload), m->len);
      rd_kafka_headers_t* hdrs = nullptr;
      if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR && hdrs) {
        const char* name = nullptr;
        const void* val = nullptr;
        size_t size = 0;
        for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &val, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
          r.headers.emplace_back(name, val ? std::string(static_cast<const char*>(val), size) : std::string());
        }
      }
      by_partition[static_cast<size_t>(m->partition)].push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
  }
  // Destroyed before the check below, so the throw does not leak the consumer.
  rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  if (at_end < partitions) throw std::runtime_error("topic " + topic + " not read to its end: " + failure);
  std::vector<Record> out;
  for (auto& part : by_partition) {
    for (auto& r : part) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testkafka
