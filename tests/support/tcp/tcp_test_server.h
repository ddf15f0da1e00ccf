#pragma once

// A raw TCP server for transport tests: listens on a free 127.0.0.1 port and
// lets the test accept connections, read frames or bytes, write any bytes
// (whole frames, pieces, garbage), answer in any order or late, and close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tcptest {

using namespace std::chrono_literals;

// One frame as the Hprose TCP transports write it.
struct Frame {
  bool full_duplex = true;
  uint32_t id = 0;
  std::string body;
};

// The bytes of a frame: full duplex with an id, or the short form without one.
std::string EncodeFrame(uint32_t id, std::string_view body);
std::string EncodeShortFrame(std::string_view body);

// One accepted connection. Reads time out rather than hang a test.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Exactly n bytes, or nullopt on time-out, error or end of stream.
  std::optional<std::string> ReadExact(size_t n, std::chrono::milliseconds timeout = 5s);
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 5s);
  // True when the client closed its side within the time-out (bytes still
  // arriving before the end are discarded).
  bool WaitEof(std::chrono::milliseconds timeout = 5s);
  // True when nothing at all arrives within `quiet`.
  bool NothingArrives(std::chrono::milliseconds quiet);

  bool Write(std::string_view bytes);
  bool WriteFrame(uint32_t id, std::string_view body) { return Write(EncodeFrame(id, body)); }
  // Closes the connection (the client reads end of stream).
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();

 private:
  int fd_;
};

class Server {
 public:
  Server();  // listening on 127.0.0.1 and a free port; aborts the test binary on failure
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>/"
  std::string Uri(std::string_view scheme = "tcp4") const;

  // The next connection, or nullptr when none arrives in time.
  std::unique_ptr<Peer> Accept(std::chrono::milliseconds timeout = 5s);
  // Stops listening: later dials are refused.
  void StopListening();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tcptest
