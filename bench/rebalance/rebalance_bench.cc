// rebalance_bench: three members of one group (each a process of its own,
// the runner with a handler of HANDLER_MS a message) on librdkafka's mock
// cluster, 8 partitions, messages produced at a steady rate, through one of
// two scenarios:
//   rolling  each member in turn is stopped (SIGTERM) and started again 5 s
//            later, once the one before handles messages again;
//   chaos    every 60 s one member is killed (SIGKILL), stopped (SIGTERM) or
//            frozen (SIGSTOP), in turn, and started (or continued) 5-10 s
//            later, for --duration seconds;
//   term     three times: a member is killed and started again at once (the
//            group rebalances while the dead one's session runs out), and
//            2 s later another is stopped (SIGTERM) and started again: how
//            long a stop takes during a rebalance.
// Then production stops and the rest is drained. It prints, over the time
// from the first fault to the end of production: the longest time in which
// no member handled a message, the sum of such times longer than 1 s, the
// messages handled more than once (extra handlings: what `exactly_once` off
// applies twice), any never handled, and the longest SIGTERM-to-exit time.
//
//   rebalance_bench [--strategy range|roundrobin|cooperative-sticky]
//                   [--scenario rolling|chaos] [--duration S] [--rate N]
//                   [--session MS] [--handler-ms MS] [--static]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "mock_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPartitions = 8;
constexpr int kMembers = 3;
const char* const kTopic = "chaos";
const char* const kGroup = "bench-rebalance";

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Handling {
  int32_t partition;
  int64_t offset;
  int64_t ms;
};

struct Settings {
  std::string strategy = "cooperative-sticky";
  std::string scenario = "rolling";
  int duration_s = 300;
  int rate = 250;
  int session_ms = 30000;
  int handler_ms = 3;
  bool static_members = false;
};

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) { cluster_.CreateTopic(kTopic, kPartitions); }

  void Run() {
    producer_ = std::make_unique<testkafka::Producer>(cluster_.Bootstrap());
    sender_ = std::thread([this] { produce(); });
    for (int i = 0; i < kMembers; ++i) start(i);
    // The group settles and every member handles messages.
    waitHandling(-1, 120s);
    std::this_thread::sleep_for(10s);
    from_ms_ = wallMs();
    if (s_.scenario == "rolling") {
      for (int i = 0; i < kMembers; ++i) {
        term(i);
        std::this_thread::sleep_for(5s);
        start(i);
        waitHandling(i, 120s);
        std::this_thread::sleep_for(5s);
      }
      std::this_thread::sleep_for(10s);
    } else if (s_.scenario == "term") {
      for (int round = 0; round < 3; ++round) {
        const int dead = round % kMembers, stopped = (round + 1) % kMembers;
        members_[dead]->Signal(SIGKILL);
        members_[dead]->Wait(5s);
        start(dead);
        std::this_thread::sleep_for(2s);
        term(stopped);
        start(stopped);
        std::this_thread::sleep_for(40s);
      }
    } else {
      std::mt19937 rng(42);
      const auto end = Clock::now() + std::chrono::seconds(s_.duration_s);
      int fault = 0;
      while (Clock::now() + 60s <= end) {
        std::this_thread::sleep_for(60s);
        const int i = fault % kMembers;
        const int kind = fault % 3;
        const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(5000, 10000)(rng));
        if (kind == 0) {
          std::printf("fault %d: SIGKILL member %d, back in %lld ms\n", fault, i, static_cast<long long>(pause.count()));
          members_[i]->Signal(SIGKILL);
          members_[i]->Wait(5s);
          std::this_thread::sleep_for(pause);
          start(i);
        } else if (kind == 1) {
          std::printf("fault %d: SIGTERM member %d, back in %lld ms\n", fault, i, static_cast<long long>(pause.count()));
          term(i);
          std::this_thread::sleep_for(pause);
          start(i);
        } else {
          std::printf("fault %d: SIGSTOP member %d, SIGCONT in %lld ms\n", fault, i, static_cast<long long>(pause.count()));
          members_[i]->Signal(SIGSTOP);
          std::this_thread::sleep_for(pause);
          members_[i]->Signal(SIGCONT);
        }
        std::fflush(stdout);
        ++fault;
      }
      std::this_thread::sleep_until(end);
    }
    to_ms_ = wallMs();
    producing_ = false;
    sender_.join();
    // Drain: every message sent is handled by someone.
    const auto drain_end = Clock::now() + 180s;
    while (Clock::now() < drain_end && !allHandled()) std::this_thread::sleep_for(1s);
    for (int i = 0; i < kMembers; ++i) term(i);
    report();
  }

 private:
  void produce() {
    const auto period = std::chrono::microseconds(1000000 / std::max(1, s_.rate));
    auto next = Clock::now();
    int64_t i = 0;
    while (producing_) {
      const int32_t p = static_cast<int32_t>(i % kPartitions);
      producer_->Send(kTopic, p, std::to_string(i), "user-" + std::to_string(i % 3000));
      {
        std::lock_guard<std::mutex> l(mu_);
        ++sent_[p];
      }
      ++i;
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  void start(int i) {
    if (members_[i]) collect(i);
    const std::string instance = s_.static_members ? "bench-" + std::to_string(i) : "-";
    members_[i] = std::make_unique<testproc::ChildProcess>(
        PROBE_PATH, std::vector<std::string>{cluster_.Bootstrap(), kGroup, kTopic, instance,
                                             std::to_string(s_.session_ms), s_.strategy,
                                             std::to_string(s_.handler_ms)});
  }

  void term(int i) {
    if (!members_[i] || !members_[i]->Running()) return;
    const auto t0 = Clock::now();
    members_[i]->Signal(SIGTERM);
    const int st = members_[i]->Wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    if (to_ms_ == 0) longest_term_ = std::max(longest_term_, took);
    if (st != 0) {
      const std::string err = members_[i]->Err();
      std::printf("member %d: SIGTERM exit status %d after %lld ms; standard error ends: %s\n", i, st,
                  static_cast<long long>(took.count()), err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
    }
  }

  // The handlings of member i's process so far, kept before it is replaced.
  void collect(int i) {
    std::istringstream in(members_[i]->Out());
    std::string line;
    while (std::getline(in, line)) {
      Handling h{};
      long long o = 0, ms = 0;
      if (std::sscanf(line.c_str(), "handled %d %lld %lld", &h.partition, &o, &ms) == 3) {
        h.offset = o;
        h.ms = ms;
        done_.push_back(h);
      } else if (line.find("stalled") != std::string::npos || line.find("waiting for the group") != std::string::npos ||
                 line.find("rebalance") != std::string::npos || line.find("ERROR") != std::string::npos) {
        log_.push_back("member " + std::to_string(i) + ": " + line);
      }
    }
  }

  std::vector<Handling> all() {
    std::vector<Handling> out = done_;
    for (int i = 0; i < kMembers; ++i) {
      if (!members_[i]) continue;
      std::istringstream in(members_[i]->Out());
      std::string line;
      while (std::getline(in, line)) {
        Handling h{};
        long long o = 0, ms = 0;
        if (std::sscanf(line.c_str(), "handled %d %lld %lld", &h.partition, &o, &ms) == 3) {
          h.offset = o;
          h.ms = ms;
          out.push_back(h);
        }
      }
    }
    return out;
  }

  // Member i (-1: every member) handles messages.
  void waitHandling(int i, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      bool ok = true;
      for (int j = 0; j < kMembers; ++j) {
        if (i >= 0 && j != i) continue;
        if (testproc::ChildProcess::Count(members_[j]->Out(), "handled ") < 10) ok = false;
      }
      if (ok) return;
      std::this_thread::sleep_for(200ms);
    }
    std::printf("member %d handled nothing within %lld s\n", i, static_cast<long long>(limit.count()));
  }

  bool allHandled() {
    std::map<std::pair<int32_t, int64_t>, int> seen;
    for (const Handling& h : all()) ++seen[{h.partition, h.offset}];
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [p, n] : sent_) {
      for (int64_t o = 0; o < n; ++o) {
        if (!seen.count({p, o})) return false;
      }
    }
    return true;
  }

  void report() {
    for (int i = 0; i < kMembers; ++i) {
      if (members_[i]) collect(i);
      members_[i].reset();
    }
    std::map<std::pair<int32_t, int64_t>, int> seen;
    std::vector<int64_t> times;
    for (const Handling& h : done_) {
      ++seen[{h.partition, h.offset}];
      if (h.ms >= from_ms_ && h.ms <= to_ms_) times.push_back(h.ms);
    }
    std::sort(times.begin(), times.end());
    int64_t longest = 0, total = 0, last = from_ms_;
    for (int64_t t : times) {
      const int64_t gap = t - last;
      longest = std::max(longest, gap);
      if (gap > 1000) total += gap;
      last = t;
    }
    const int64_t tail = to_ms_ - last;
    longest = std::max(longest, tail);
    if (tail > 1000) total += tail;
    int64_t sent = 0, lost = 0, extra = 0, twice = 0;
    for (const auto& [p, n] : sent_) {
      sent += n;
      for (int64_t o = 0; o < n; ++o) {
        auto it = seen.find({p, o});
        if (it == seen.end()) {
          ++lost;
        } else if (it->second > 1) {
          ++twice;
          extra += it->second - 1;
        }
      }
    }
    for (const std::string& l : log_) std::printf("%s\n", l.c_str());
    std::printf(
        "strategy %s%s, scenario %s, %.0f s observed, %lld messages: longest without progress %.1f s, "
        "total without progress (gaps > 1 s) %.1f s, handled twice %lld (extra handlings %lld), lost %lld, "
        "longest SIGTERM to exit %.1f s\n",
        s_.strategy.c_str(), s_.static_members ? " (static members)" : "", s_.scenario.c_str(),
        (to_ms_ - from_ms_) / 1000.0, static_cast<long long>(sent), longest / 1000.0, total / 1000.0,
        static_cast<long long>(twice), static_cast<long long>(extra), static_cast<long long>(lost),
        longest_term_.count() / 1000.0);
  }

  Settings s_;
  testkafka::MockCluster cluster_;
  std::unique_ptr<testkafka::Producer> producer_;
  std::atomic<bool> producing_{true};
  std::thread sender_;
  std::mutex mu_;
  std::map<int32_t, int64_t> sent_;
  std::unique_ptr<testproc::ChildProcess> members_[kMembers];
  std::vector<Handling> done_;
  std::vector<std::string> log_;
  int64_t from_ms_ = 0, to_ms_ = 0;
  std::chrono::milliseconds longest_term_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::string(argv[++i]);
    };
    if (a == "--strategy") {
      s.strategy = value();
    } else if (a == "--scenario") {
      s.scenario = value();
    } else if (a == "--duration") {
      s.duration_s = std::atoi(value().c_str());
    } else if (a == "--rate") {
      s.rate = std::atoi(value().c_str());
    } else if (a == "--session") {
      s.session_ms = std::atoi(value().c_str());
    } else if (a == "--handler-ms") {
      s.handler_ms = std::atoi(value().c_str());
    } else if (a == "--static") {
      s.static_members = true;
    } else {
      std::fprintf(stderr,
                   "usage: rebalance_bench [--strategy S] [--scenario rolling|chaos] [--duration S] [--rate N] "
                   "[--session MS] [--handler-ms MS] [--static]\n");
      return 2;
    }
  }
  Bench(s).Run();
  return 0;
}
