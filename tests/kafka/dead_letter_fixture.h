#pragma once

// Fixture of the dead-letter tests: a handler whose answer depends on the
// value, its runs per message, the dead-letter topic read back and the mock
// cluster made to fail produce requests.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "consumer_fixture.h"
#include "kafka/dead_letter.h"
#include "topic_reader.h"

namespace consumer_test {

constexpr int16_t kProduceRequest = 0;

// The handler's answer per value: "ok..." is applied, "retry..." fails
// transiently on its first run, the others fail for good in their ways.
inline kafka::HandlerResult answer(const std::string& value, int run) {
  if (value.starts_with("ok")) return ok();
  if (value.starts_with("retry")) return run == 1 ? kafka::HandlerResult{false, utils::Status::Unavailable("down")} : ok();
  if (value.starts_with("undecodable")) {
    return kafka::HandlerResult{true, utils::Status::InvalidArgument("failed to decode login: not JSON")};
  }
  if (value.starts_with("unknown-user")) {
    return kafka::HandlerResult{false, utils::Status::NotFound("user not exist: 7")};
  }
  if (value.starts_with("lost-write")) {
    return kafka::HandlerResult{false, utils::Status::UnknownOutcome("connection lost after the update")};
  }
  throw std::runtime_error("handler gave up");
}

// Runs of the handler per partition and offset.
class Runs {
 public:
  int Add(int32_t p, int64_t off) {
    std::lock_guard<std::mutex> l(mu_);
    return ++runs_[{p, off}];
  }
  int Of(int32_t p, int64_t off) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = runs_.find({p, off});
    return it == runs_.end() ? 0 : it->second;
  }
  int Total() const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [k, v] : runs_) n += v;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<int32_t, int64_t>, int> runs_;
};

class DeadLetterTest : public ConsumerTest {
 protected:
  kafka::Config dlConfig(const std::string& group, const std::string& topic, const std::string& dlt) {
    kafka::Config c = config(group, topic);
    c.DeadLetterTopic = dlt;
    return c;
  }
  kafka::ConsumerHandler handler(Runs& runs) {
    return [&runs](const kafka::Message& m) {
      int run = runs.Add(m.Partition, m.Offset);
      return answer(std::string(m.Value.begin(), m.Value.end()), run);
    };
  }
  std::vector<testkafka::Record> deadLetters(const std::string& dlt, int partitions = 1) {
    return testkafka::ReadTopic(cluster_.Bootstrap(), dlt, partitions);
  }
  // Copies of the message from (topic, partition, offset) on the dead-letter topic.
  static int copies(const std::vector<testkafka::Record>& dl, const std::string& topic, int32_t p, int64_t off) {
    return static_cast<int>(std::count_if(dl.begin(), dl.end(), [&](const testkafka::Record& r) {
      return r.Header("dlt.topic") == topic && r.Header("dlt.partition") == std::to_string(p) &&
             r.Header("dlt.offset") == std::to_string(off);
    }));
  }
  void failProduce(rd_kafka_resp_err_t err, size_t count) {
    std::vector<rd_kafka_resp_err_t> errs(count, err);
    rd_kafka_mock_push_request_errors_array(cluster_.raw(), kProduceRequest, errs.size(), errs.data());
  }
  void produceAgain() { rd_kafka_mock_clear_request_errors(cluster_.raw(), kProduceRequest); }
};

// Sends one message with headers (the test producer sends none).
inline void sendWithHeaders(const std::string& bootstrap, const std::string& topic, int32_t partition,
                     const std::string& key, const std::string& value,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(headers.size());
  for (const auto& [k, v] : headers) rd_kafka_header_add(hdrs, k.data(), -1, v.data(), static_cast<ssize_t>(v.size()));
  ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                              RD_KAFKA_V_KEY(key.data(), key.size()),
                              RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                              RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(rd_kafka_flush(rk, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(rk);
}

}  // namespace consumer_test
