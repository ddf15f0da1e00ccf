// Throughput and latency of UserInfoNoLoginData over the client's one
// connection, next to what the peer itself can serve on one connection.
//
//   bench_hulvo [rounds] [seconds-per-load] [callers] [--frame-peer PATH]
//                                                    (defaults: 10, 0.5, 64)
//
// The peer is the account-service stand-in (Node, npm hprose), or with
// --frame-peer the program at PATH (bench_framepeer), which answers every
// frame with a pre-encoded reply, so that the figures are the client's own.
//
// Two loads, taking turns against the same peer process:
//   bare    one socket, `callers` frames in flight, the same pre-encoded
//           request frame every time (prefix signed once): no codec, no client
//           logic, only frame headers are read back. This is the peer's
//           capacity on one connection.
//   client  `callers` threads, each with its own HULVO object, calling
//           UserInfoNoLoginData in a loop through the full client (pipeline,
//           prefix, codec, JSON decoding, transport).
// Each round runs both loads once (alternating which goes first) and gives a
// ratio client / bare; the result is the median of the rounds' ratios with
// their range, next to the rates and latencies over all rounds and the load
// average. The last line ("summary ...") is for the suite.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/machine.h"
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

// The frame peer as a child: it reads "ready port=N" from its output and
// ends the peer by closing its standard input.
class FramePeer {
 public:
  explicit FramePeer(const std::string& path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) Fail("pipe");
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("ready port=", 0) != 0) Fail("the frame peer did not start: " + line);
    port_ = std::atoi(line.c_str() + 11);
  }
  ~FramePeer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;
  int port() const { return port_; }

 private:
  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_hulvo: %s\n", what.c_str());
    std::exit(1);
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string frame_peer;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frame-peer" && i + 1 < argc) {
      frame_peer = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  int rounds = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 10;
  double seconds = positional.size() > 1 ? std::atof(positional[1].c_str()) : 0.5;
  int callers = positional.size() > 2 ? std::atoi(positional[2].c_str()) : 64;
  if (rounds < 1) rounds = 10;
  if (seconds <= 0) seconds = 0.5;
  if (callers < 1) callers = 64;

  std::unique_ptr<account_stub::AccountStub> stub;
  std::unique_ptr<FramePeer> peer;
  int port = 0;
  if (frame_peer.empty()) {
    if (std::string why = account_stub::UnavailableReason(); !why.empty()) {
      std::fprintf(stderr, "bench_hulvo: %s\n", why.c_str());
      return 2;
    }
    auto started = account_stub::AccountStub::Start({});
    if (!started.ok()) {
      std::fprintf(stderr, "bench_hulvo: %s\n", started.status().message().c_str());
      return 1;
    }
    stub = std::move(started).value();
    if (utils::Status off = stub->Record(false); !off.ok()) {
      // Recording every call would add its cost to the figures.
      std::fprintf(stderr, "bench_hulvo: %s\n", off.message().c_str());
      return 1;
    }
    port = stub->port();
  } else {
    peer = std::make_unique<FramePeer>(frame_peer);
    port = peer->port();
  }
  const char* peer_name = frame_peer.empty() ? "stand-in" : "frame-peer";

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

  std::printf("UserInfoNoLoginData, one connection, %d in flight, %d rounds of %.2f s per load, against the %s\n",
              callers, rounds, seconds, peer_name);
  BareLoad(port, callers, 1.0);  // warm the stand-in up
  ClientLoad(**inst, callers, 1.0);
  // The stand-in's speed drifts (garbage collection, other work on the
  // machine), so the two loads take turns in short rounds and are summed.
  Figures bare, client;
  std::vector<double> bareLat, clientLat;
  std::vector<double> ratios, load1;
  for (int r = 0; r < rounds; ++r) {
    bool bareFirst = r % 2 == 0;
    double rate[2] = {0, 0};  // bare, client
    for (int k = 0; k < 2; ++k) {
      bool isBare = (k == 0) == bareFirst;
      Figures f = isBare ? BareLoad(port, callers, seconds, &bareLat) : ClientLoad(**inst, callers, seconds, &clientLat);
      Figures& sum = isBare ? bare : client;
      sum.calls += f.calls;
      sum.errors += f.errors;
      sum.seconds += f.seconds;
      rate[isBare ? 0 : 1] = f.callsPerSecond;
    }
    bench::Load l = bench::LoadAverage();
    ratios.push_back(rate[0] > 0 ? rate[1] / rate[0] : 0);
    load1.push_back(l.m1);
    std::printf("round %d: bare %.0f calls/s, client %.0f calls/s, ratio %.2f, load %s\n", r + 1, rate[0], rate[1],
                ratios.back(), l.Text().c_str());
  }
  for (auto* p : {&bare, &client}) {
    auto& lat = p == &bare ? bareLat : clientLat;
    p->callsPerSecond = static_cast<double>(p->calls) / p->seconds;
    p->p50Ms = Percentile(lat, 0.50);
    p->p99Ms = Percentile(lat, 0.99);
  }
  Print("bare", bare);
  Print("client", client);
  bench::Spread ratio = bench::SpreadOf(ratios), l1 = bench::SpreadOf(load1);
  bench::Load end = bench::LoadAverage();
  std::printf("client / %s capacity, median of %d rounds: %.2f [%.2f-%.2f]; peak concurrent calls %lld; "
              "load (1 min) %.1f-%.1f, at the end %s\n",
              peer_name, rounds, ratio.median, ratio.min, ratio.max,
              static_cast<long long>((*inst)->GetMaxConcurrent()), l1.min, l1.max, end.Text().c_str());
  std::printf("summary peer=%s bare=%.0f bare_p99=%.3f client=%.0f client_p99=%.3f ratio=%.3f ratio_min=%.3f "
              "ratio_max=%.3f errors=%lld load1_min=%.1f load1_max=%.1f load5=%.1f load15=%.1f\n",
              peer_name, bare.callsPerSecond, bare.p99Ms, client.callsPerSecond, client.p99Ms, ratio.median,
              ratio.min, ratio.max, static_cast<long long>(bare.errors + client.errors), l1.min, l1.max, end.m5,
              end.m15);
  return 0;
}
