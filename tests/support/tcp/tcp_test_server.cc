/*
 * Gives transport tests a loopback listener and blocking connections with time limits. Server
 * binds a port chosen by the kernel, and Accept wraps each connection in a Peer that owns its
 * descriptor. Reads wait in WaitReadable before calling recv, so a silent client ends in a
 * time-out, and ReadFrame builds on ReadExact to undo what the Encode functions produce. A
 * descriptor of -1 marks a closed Peer or Server.
 */
#include "tcp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tcptest {

namespace {

void PutBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Needs at least four bytes. Reading them as unsigned keeps a byte such as 0x80 from being
// sign-extended into the higher ones.
uint32_t GetBE32(std::string_view p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p.data());
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// Waits until fd is readable; false on time-out.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll does not extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait forever.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true on hang-up or error; the caller's recv then reports which.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string EncodeFrame(uint32_t id, std::string_view body) {
  std::string out;
  // The top bit marks a frame with an id, the other 31 hold the body size: "hello" with id 7
  // starts 80 00 00 05, 00 00 00 07.
  PutBE32(out, static_cast<uint32_t>(body.size()) | 0x80000000u);
  PutBE32(out, id);
  out += body;
  return out;
}

std::string EncodeShortFrame(std::string_view body) {
  std::string out;
  PutBE32(out, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

Peer::~Peer() { Close(); }

// One deadline covers all n bytes, however many pieces they come in. Bytes read before a failure
// are lost, so the stream cannot be resumed at a frame boundary.
std::optional<std::string> Peer::ReadExact(size_t n, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd_, deadline)) return std::nullopt;
    ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return std::nullopt;
    got += static_cast<size_t>(k);
  }
  return out;
}

// The time-out applies to each of up to three reads, so a slow frame can take three times as long.
std::optional<Frame> Peer::ReadFrame(std::chrono::milliseconds timeout) {
  auto word = ReadExact(4, timeout);
  if (!word) return std::nullopt;
  Frame f;
  uint32_t size = GetBE32(*word);
  f.full_duplex = (size & 0x80000000u) != 0;
  size &= 0x7fffffffu;
  if (f.full_duplex) {
    auto id = ReadExact(4, timeout);
    if (!id) return std::nullopt;
    f.id = GetBE32(*id);
  }
  auto body = ReadExact(size, timeout);
  if (!body) return std::nullopt;
  f.body = std::move(*body);
  return f;
}

bool Peer::WaitEof(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    // A reset or other error counts as the end too, not just an orderly close.
    if (k <= 0) return true;
  }
}

bool Peer::NothingArrives(std::chrono::milliseconds quiet) {
  if (fd_ < 0) return true;
  // End of stream also makes the descriptor readable, so a client that closes gives false.
  return !WaitReadable(fd_, std::chrono::steady_clock::now() + quiet);
}

bool Peer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. send may take part of the data, hence the loop.
    ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

void Peer::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps a later Close or the destructor from closing a descriptor number that has been reused.
    fd_ = -1;
  }
}

void Peer::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

Server::Server() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("tcptest::Server");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
}

Server::~Server() { StopListening(); }

std::string Server::Uri(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::unique_ptr<Peer> Server::Accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return nullptr;
  if (!WaitReadable(fd_, std::chrono::steady_clock::now() + timeout)) return nullptr;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::make_unique<Peer>(c);
}

// Accepted peers have their own descriptors and stay open; port_ is kept, so Uri still names the
// refused address.
void Server::StopListening() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tcptest
