// Throughput and latency of UserInfoNoLoginData over the client's one
// connection, next to what the account-service stand-in itself can serve on
// one connection.
//
//   bench_hulvo [rounds] [seconds-per-load] [callers]     (defaults: 10, 0.5, 64)
//
// Two loads, taking turns against the same stand-in process:
//   bare    one socket, `callers` frames in flight, the same pre-encoded
//           request frame every time (prefix signed once): no codec, no client
//           logic, only frame headers are read back. This is the stand-in's
//           capacity on one connection.
//   client  `callers` threads, each with its own HULVO object, calling
//           UserInfoNoLoginData in a loop through the full client (pipeline,
//           prefix, codec, JSON decoding, transport).
// Each round runs both loads once (alternating which goes first); the figures
// are summed over all rounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "account_stub.h"
#include "hulvoclient/auth_prefix.h"
#include "hulvoclient/instance.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double callsPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string Frame(uint32_t id, const std::string& body) {
  std::string f(8, '\0');
  uint32_t len = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  uint32_t nid = htonl(id);
  std::memcpy(&f[0], &len, 4);
  std::memcpy(&f[4], &nid, 4);
  return f + body;
}

// The stand-in's own capacity: `window` frames in flight on one socket.
Figures BareLoad(int port, int window, double seconds, std::vector<double>* latOut = nullptr) {
  Figures fig;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const std::string body = hulvoclient::BuildAuthPrefix("1001", "secret", std::time(nullptr), "") +
                           "Cs19\"UserInfoNoLoginData\"a1{i123456;}z";
  // Frames differ only in their id; ids cycle through 0 .. window-1 since at
  // most `window` are outstanding and each is answered before its id returns.
  std::vector<std::string> frames;
  for (int i = 0; i < window; ++i) frames.push_back(Frame(static_cast<uint32_t>(i), body));
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(window));
  std::vector<double> lat;
  lat.reserve(1 << 20);

  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::string out;
  for (int i = 0; i < window; ++i) {
    sentAt[static_cast<size_t>(i)] = Clock::now();
    out += frames[static_cast<size_t>(i)];
  }
  WriteAll(fd, out.data(), out.size());
  int outstanding = window;
  bool stopping = false;
  std::string in;
  std::vector<char> buf(1 << 16);
  while (outstanding > 0) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "bare load: connection ended\n");
      break;
    }
    in.append(buf.data(), static_cast<size_t>(n));
    size_t pos = 0;
    out.clear();
    auto now = Clock::now();
    if (now >= end) stopping = true;
    while (in.size() - pos >= 8) {
      uint32_t len, id;
      std::memcpy(&len, &in[pos], 4);
      std::memcpy(&id, &in[pos + 4], 4);
      len = ntohl(len) & 0x7fffffffu;
      id = ntohl(id);
      if (in.size() - pos < 8 + len) break;
      if (in[pos + 8] != 'R') fig.errors++;
      pos += 8 + len;
      lat.push_back(std::chrono::duration<double, std::milli>(now - sentAt[id]).count());
      fig.calls++;
      outstanding--;
      if (!stopping) {
        sentAt[id] = now;
        out += frames[id];
        outstanding++;
      }
    }
    in.erase(0, pos);
    if (!out.empty()) WriteAll(fd, out.data(), out.size());
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fig.seconds = took;
  if (latOut) latOut->insert(latOut->end(), lat.begin(), lat.end());
  fig.callsPerSecond = static_cast<double>(fig.calls) / took;
  fig.p50Ms = Percentile(lat, 0.50);
  fig.p99Ms = Percentile(lat, 0.99);
  return fig;
}

// The full client: `callers` threads over the one connection of `inst`.
Figures ClientLoad(hulvoclient::Instance& inst, int callers, double seconds, std::vector<double>* latOut = nullptr) {
  Figures fig;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(callers));
  std::vector<int64_t> errors(static_cast<size_t>(callers), 0);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      auto h = inst.NewClient();
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        try {
          hulvoclient::User u = h->UserInfoNoLoginData(uint64_t{123456});
          if (u.ID != 123456u) errors[static_cast<size_t>(t)]++;
        } catch (const hulvoclient::CallError&) {
          errors[static_cast<size_t>(t)]++;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (size_t t = 0; t < lat.size(); ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    fig.errors += errors[t];
  }
  fig.calls = static_cast<int64_t>(all.size());
  fig.seconds = took;
  if (latOut) latOut->insert(latOut->end(), all.begin(), all.end());
  fig.callsPerSecond = static_cast<double>(fig.calls) / took;
  fig.p50Ms = Percentile(all, 0.50);
  fig.p99Ms = Percentile(all, 0.99);
  return fig;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-8s %10.0f calls/s   p50 %7.3f ms   p99 %7.3f ms   (%lld calls, %lld errors)\n", name,
              f.callsPerSecond, f.p50Ms, f.p99Ms, static_cast<long long>(f.calls), static_cast<long long>(f.errors));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  int callers = argc > 3 ? std::atoi(argv[3]) : 64;
  if (rounds < 1) rounds = 10;
  if (seconds <= 0) seconds = 0.5;
  if (callers < 1) callers = 64;

  if (std::string why = account_stub::UnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "bench_hulvo: %s\n", why.c_str());
    return 2;
  }
  auto stub = account_stub::AccountStub::Start({});
  if (!stub.ok()) {
    std::fprintf(stderr, "bench_hulvo: %s\n", stub.status().message().c_str());
    return 1;
  }
  (*stub)->Record(false);
  int port = (*stub)->port();

  auto option = std::make_shared<hulvoclient::Option>();
  option->IP = "127.0.0.1";
  option->Port = port;
  option->AppID = "1001";
  option->AuthKey = "secret";
  auto inst = hulvoclient::NewInstance(option);
  if (!inst.ok()) {
    std::fprintf(stderr, "bench_hulvo: %s\n", inst.status().message().c_str());
    return 1;
  }

  std::printf("UserInfoNoLoginData, one connection, %d in flight, %d rounds of %.2f s per load\n", callers,
              rounds, seconds);
  BareLoad(port, callers, 1.0);  // warm the stand-in up
  ClientLoad(**inst, callers, 1.0);
  // The stand-in's speed drifts (garbage collection, other work on the
  // machine), so the two loads take turns in short rounds and are summed.
  Figures bare, client;
  std::vector<double> bareLat, clientLat;
  for (int r = 0; r < rounds; ++r) {
    bool bareFirst = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      bool isBare = (k == 0) == bareFirst;
      Figures f = isBare ? BareLoad(port, callers, seconds, &bareLat) : ClientLoad(**inst, callers, seconds, &clientLat);
      Figures& sum = isBare ? bare : client;
      sum.calls += f.calls;
      sum.errors += f.errors;
      sum.seconds += f.seconds;
    }
  }
  for (auto* p : {&bare, &client}) {
    auto& lat = p == &bare ? bareLat : clientLat;
    p->callsPerSecond = static_cast<double>(p->calls) / p->seconds;
    p->p50Ms = Percentile(lat, 0.50);
    p->p99Ms = Percentile(lat, 0.99);
  }
  Print("bare", bare);
  Print("client", client);
  std::printf("client / stand-in capacity: %.2f (goal at least 0.80); peak concurrent calls %lld\n",
              client.callsPerSecond / bare.callsPerSecond, static_cast<long long>((*inst)->GetMaxConcurrent()));
  return 0;
}
