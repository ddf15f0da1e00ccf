#pragma once

// Test peers around librdkafka's mock cluster: the cluster itself (in this
// process, reachable by other processes on its bootstrap address), a producer,
// a reader of a group's committed offsets, and a capture of standard output
// for the runner's log.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace testkafka {

class MockCluster {
 public:
  // Starts `brokers` mock brokers.
  explicit MockCluster(int brokers = 1);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  void CreateTopic(const std::string& topic, int partitions);
  const std::string& Bootstrap() const { return bootstrap_; }

  // Takes broker `id` (1-based) down and up again.
  void SetBrokerDown(int id);
  void SetBrokerUp(int id);

  rd_kafka_mock_cluster_s* raw() const { return mc_; }

 private:
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* mc_ = nullptr;
  std::string bootstrap_;
};

class Producer {
 public:
  explicit Producer(const std::string& bootstrap);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message to the given partition (-1: the client picks one by key)
  // and waits until the broker has it.
  void Send(const std::string& topic, int32_t partition, std::string_view value, std::string_view key = {});

 private:
  rd_kafka_s* rk_ = nullptr;
};

// The group's committed offsets of partitions 0..partitions-1 of the topic;
// -1001 (no offset) where nothing is committed.
std::vector<int64_t> CommittedOffsets(const std::string& bootstrap, const std::string& group,
                                      const std::string& topic, int partitions);

// Sends standard output to a file for the life of the object; the runner's
// log lines can be read back while it runs. Earlier output is flushed first;
// at the end the captured text is written on to the real standard output.
class StdoutCapture {
 public:
  // fd: the output to capture; standard error serves for the service log.
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() const;
  // Lines of the text that contain `needle`.
  std::vector<std::string> Lines(std::string_view needle) const;
  // Waits until some line contains `needle`; false when the time is up.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// Polls `cond` every 10 ms until it holds or the time is up.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testkafka
