// mock-kafka: runs librdkafka's mock Kafka cluster for tests and the local
// stack. Other processes reach it on the bootstrap address it prints.
//
//   mock-kafka [-b BROKERS] TOPIC[:PARTITIONS]...
//
// Prints the bootstrap address (host:port[,host:port]) as the first line of
// standard output, then runs until SIGTERM or SIGINT.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage() {
  std::fprintf(stderr, "usage: mock-kafka [-b BROKERS] TOPIC[:PARTITIONS]...\n");
  std::exit(2);
}

bool parseCount(const char* s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 1 || v > 10000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  int opt;
  while ((opt = getopt(argc, argv, "b:h")) != -1) {
    if (opt == 'b') {
      if (!parseCount(optarg, &brokers)) usage();
    } else {
      usage();
    }
  }

  // Wait for the stop signals with sigwait: block them before the client's
  // threads start so that none of those threads takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "mock-kafka: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (!mc) {
    std::fprintf(stderr, "mock-kafka: the mock cluster did not start\n");
    return 1;
  }

  for (int i = optind; i < argc; ++i) {
    std::string arg = argv[i];
    int partitions = 1;
    auto colon = arg.rfind(':');
    std::string topic = arg.substr(0, colon);
    if (colon != std::string::npos && !parseCount(arg.c_str() + colon + 1, &partitions)) usage();
    if (topic.empty()) usage();
    rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(mc, topic.c_str(), partitions, 1);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "mock-kafka: topic %s: %s\n", topic.c_str(), rd_kafka_err2str(e));
      return 1;
    }
  }

  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(mc));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);

  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return 0;
}
