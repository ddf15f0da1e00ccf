#pragma once

// Streams of promotion increments for the exactly-once tests, produced in one
// go (one flush for all, where the shared producer flushes per message).

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <string>

namespace oncetest {

// Promotion increments of one to users 2001.. (one user per partition),
// produced in one go (one flush for all).
inline void ProduceIncrements(const std::string& bootstrap, const std::string& topic, int partitions, int count) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  for (int i = 0; i < count; ++i) {
    std::string v = "{\"id\":" + std::to_string(2001 + i % partitions) + ",\"__action__\":\"update\",\"@+ad\":1}";
    rd_kafka_resp_err_t e;
    while ((e = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(i % partitions),
                                  RD_KAFKA_V_VALUE(v.data(), v.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                  RD_KAFKA_V_END)) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk, 10);
    }
    ASSERT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e);
  }
  ASSERT_EQ(rd_kafka_flush(rk, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(rk);
}

}  // namespace oncetest
