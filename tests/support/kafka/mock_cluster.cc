/*
 * Runs Kafka test peers inside the process on librdkafka's C API and captures a descriptor's
 * output in a temporary file. The cluster hands out its bootstrap address, which the producer and
 * the offset reader take to open client handles of their own. Failed setup and failed requests
 * surface as std::runtime_error. The capture swaps the descriptor on construction and puts it back
 * on destruction, so its lifetime has to enclose the output of interest.
 */
#include "mock_cluster.h"

#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkafka {

namespace {

// Builds a client from name and value pairs; the caller owns the handle and must destroy it.
rd_kafka_t* newHandle(rd_kafka_type_t type, const std::vector<std::pair<const char*, std::string>>& settings) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(err);
    }
  }
  // On success the handle takes over conf, so it is destroyed here only when creation fails.
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error(err);
  }
  return rk;
}

}  // namespace

MockCluster::MockCluster(int brokers) {
  // The cluster needs a client handle for its bookkeeping; a producer that
  // never connects anywhere serves.
  rk_ = newHandle(RD_KAFKA_PRODUCER, {{"log_level", "0"}});
  mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
  if (!mc_) throw std::runtime_error("mock cluster did not start");
  bootstrap_ = rd_kafka_mock_cluster_bootstraps(mc_);
}

MockCluster::~MockCluster() {
  // The cluster goes first because it runs on rk_.
  rd_kafka_mock_cluster_destroy(mc_);
  rd_kafka_destroy(rk_);
}

void MockCluster::CreateTopic(const std::string& topic, int partitions) {
  // The last argument is the replication factor; 1 works even with a single broker.
  if (rd_kafka_mock_topic_create(mc_, topic.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error("cannot create topic " + topic);
  }
}

void MockCluster::SetBrokerDown(int id) { rd_kafka_mock_broker_set_down(mc_, id); }
void MockCluster::SetBrokerUp(int id) { rd_kafka_mock_broker_set_up(mc_, id); }

Producer::Producer(const std::string& bootstrap) {
  // Without linger a message is sent at once instead of waiting for a batch to fill.
  rk_ = newHandle(RD_KAFKA_PRODUCER, {{"bootstrap.servers", bootstrap}, {"linger.ms", "0"}, {"log_level", "0"}});
}

Producer::~Producer() {
  rd_kafka_flush(rk_, 5000);
  rd_kafka_destroy(rk_);
}

void Producer::Send(const std::string& topic, int32_t partition, std::string_view value, std::string_view key) {
  // Any negative partition leaves the choice to the partitioner. The COPY flag makes librdkafka
  // take its own copy of the value, so the caller's view need not outlive the call.
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition < 0 ? RD_KAFKA_PARTITION_UA : partition),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
  // Producing only queues the message; the flush makes Send wait, for at most 10 seconds.
  if (rd_kafka_flush(rk_, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error("produce timed out");
}

std::vector<int64_t> CommittedOffsets(const std::string& bootstrap, const std::string& group,
                                      const std::string& topic, int partitions) {
  rd_kafka_t* rk = newHandle(RD_KAFKA_CONSUMER,
                             {{"bootstrap.servers", bootstrap}, {"group.id", group}, {"log_level", "0"}});
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list, topic.c_str(), p);
  // Fills in the offset of each list entry in place, so the results keep the order
  // 0..partitions-1.
  rd_kafka_resp_err_t err = rd_kafka_committed(rk, list, 10000);
  std::vector<int64_t> out;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int p = 0; p < partitions; ++p) out.push_back(list->elems[p].offset);
  }
  rd_kafka_topic_partition_list_destroy(list);
  // Both the list and the handle are released before the throw below. The handle never subscribed,
  // so there is no group membership to close.
  rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
  return out;
}

StdoutCapture::StdoutCapture(int fd_to_capture) : fd_(fd_to_capture) {
  // Text still buffered in stdio would otherwise land in the capture file later.
  std::fflush(stdout);
  std::fflush(stderr);
  char tmpl[] = "/tmp/pc-stdout-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  path_ = tmpl;
  // Keeps the real output reachable while fd_ points at the file; the destructor writes to it and
  // restores from it.
  saved_ = dup(fd_);
  dup2(fd, fd_);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Hand what was captured (test reports among it) on to the real output.
  std::string text = Text();
  // write may take only part of the text, so the loop goes on from where it stopped and gives up
  // on an error.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = write(saved_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
}

// Opens the file anew by its path, so each call sees all that has reached the descriptor so far.
// Text a writer still holds in its stdio buffer is not included.
std::string StdoutCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> StdoutCapture::Lines(std::string_view needle) const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool StdoutCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return !Lines(needle).empty(); }, timeout);
}

}  // namespace testkafka
