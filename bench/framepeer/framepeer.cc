// A peer for the account-service client's benchmark that costs next to
// nothing per call: it accepts TCP connections speaking the client's framing
// (full duplex: a length word with bit 31 set and a request id before each
// body; half duplex: the length word alone) and answers every request frame
// with one reply encoded once at start, a UserInfoNoLoginData result for the
// benchmark's user. Requests are not decoded, so the figures against it are
// the client's own cost.
//
//   bench_framepeer [--port N] [--user ID]     (defaults: a free port, 123456)
//
// Prints "ready port=N" on standard output once it listens, then serves until
// SIGTERM or SIGINT or until its standard input ends (so it goes with the
// program that started it). One thread per connection reads whatever has
// arrived (up to 256 KiB at a time), answers every whole frame in it and
// writes all the answers at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hprose/rpc_codec.h"
#include "hprose/value.h"

namespace {

// A request body larger than this closes the connection: the client's calls
// are a few hundred bytes.
constexpr uint32_t kMaxBody = 1 << 20;
constexpr size_t kReadChunk = 256 << 10;

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

void Store32(char* p, uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The reply frames, whole, with room for the id.
struct Replies {
  std::string full;  // length word, id (patched per request), body
  std::string half;  // length word, body
};

Replies MakeReplies(uint64_t user) {
  std::string id = std::to_string(user);
  std::string json = "{\"result\":0,\"msg\":\"ok\",\"id\":" + id +
                     ",\"username\":\"bench" + id + "\",\"nick\":\"Bench\",\"gender\":1,\"city\":21,"
                     "\"source\":\"web\",\"regdate\":\"2021-03-02 10:00:00\",\"appid\":1001,\"channelid\":20,"
                     "\"idcard\":\"110101199003071234\",\"money\":5000000000}";
  auto body = hprose::EncodeResult(hprose::Value(json));
  if (!body.ok()) {
    std::fprintf(stderr, "bench_framepeer: encode: %s\n", body.status().message().c_str());
    std::exit(1);
  }
  Replies r;
  r.full.assign(8, '\0');
  Store32(&r.full[0], 0x80000000u | static_cast<uint32_t>(body->size()));
  r.full += *body;
  r.half.assign(4, '\0');
  Store32(&r.half[0], static_cast<uint32_t>(body->size()));
  r.half += *body;
  return r;
}

// Answers one connection until it ends or misbehaves.
void Serve(int fd, const Replies& replies) {
  std::vector<char> in(kReadChunk);
  size_t have = 0;
  std::string out;
  out.reserve(1 << 20);
  for (;;) {
    if (in.size() - have < kReadChunk / 4) in.resize(in.size() * 2);
    ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    size_t pos = 0;
    out.clear();
    while (have - pos >= 4) {
      const uint32_t word = Load32(&in[pos]);
      const bool full = (word & 0x80000000u) != 0;
      const uint32_t len = word & 0x7fffffffu;
      const size_t header = full ? 8 : 4;
      if (len > kMaxBody) return;
      if (have - pos < header + len) break;
      // An empty body gets no answer, as from the account service.
      if (len > 0) {
        if (full) {
          size_t at = out.size();
          out += replies.full;
          std::memcpy(&out[at + 4], &in[pos + 4], 4);
        } else {
          out += replies.half;
        }
      }
      pos += header + len;
    }
    if (pos > 0) {
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
    }
    if (!out.empty() && !WriteAll(fd, out.data(), out.size())) return;
  }
}

int Usage() {
  std::fprintf(stderr, "usage: bench_framepeer [--port N] [--user ID]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  uint64_t user = 123456;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--user") user = std::strtoull(argv[i + 1], nullptr, 10);
    else return Usage();
  }
  const Replies replies = MakeReplies(user);

  // Signals are taken by the main thread's poll below, never by a server thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t alen = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    std::fprintf(stderr, "bench_framepeer: listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ready port=%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::mutex mu;
  std::set<int> open;  // connections being served, shut down at the end
  std::vector<std::thread> threads;
  bool stopping = false;
  std::thread acceptor([&] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open.insert(fd);
      threads.emplace_back([fd, &replies, &mu, &open] {
        Serve(fd, replies);
        std::lock_guard<std::mutex> lock(mu);
        open.erase(fd);
        ::close(fd);
      });
    }
  });

  // Wait for a signal or for standard input to end.
  for (;;) {
    timespec zero{};
    siginfo_t info;
    int sig = sigtimedwait(&set, &info, &zero);
    if (sig == SIGTERM || sig == SIGINT) break;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }

  // Stop accepting, end every connection, and wait for their threads.
  ::shutdown(lfd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor.join();
  ::close(lfd);
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done.swap(threads);
  }
  for (auto& t : done) t.join();
  return 0;
}
