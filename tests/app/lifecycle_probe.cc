// Runs the service's lifecycle (Start with given consumption settings) over
// test topic handlers, so that tests can signal a real process.
//
//   app_lifecycle_probe BROKERS GROUP TOPIC[,TOPIC...] PREFIX CONSUMERS WORKERS
//
// Routes: "login" is handled at once; "slow" takes 1.5 s and writes
// "slow handler started" to standard output when it begins.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "app/lifecycle.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s BROKERS GROUP TOPICS PREFIX CONSUMERS WORKERS\n", argv[0]);
    return 2;
  }
  app::BlockStopSignals();

  auto kc = std::make_shared<kafka::Config>();
  kc->Brokers = {argv[1]};
  kc->GroupID = argv[2];
  std::stringstream topics(argv[3]);
  for (std::string t; std::getline(topics, t, ',');) kc->Topic.push_back(t);
  app::ConsumptionSettings s;
  s.Kafka = kc;
  s.TopicPrefix = argv[4];
  s.ConsumerCount = std::atoll(argv[5]);
  s.WorkerCount = std::atoll(argv[6]);

  app::LifecycleOptions o;
  o.routes = {
      {"login", [](const kafka::Message&) { return app::HandlerResult{true, utils::Status::Ok()}; }},
      {"slow",
       [](const kafka::Message&) {
         static const char line[] = "slow handler started\n";
         (void)!write(STDOUT_FILENO, line, sizeof line - 1);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         return app::HandlerResult{true, utils::Status::Ok()};
       }},
  };
  o.kafka.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  app::start(s, o);
  return 0;
}
