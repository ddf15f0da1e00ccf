#pragma once

// Frames of the Hprose TCP transports and the byte I/O they are written to.
//
//   full duplex:  [0x80000000 | L : 4 bytes BE] [id : 4 bytes BE] [body : L]
//   short form:   [L : 4 bytes BE, bit 31 clear]                  [body : L]

#include <cstddef>
#include <cstdint>
#include <string>

#include "hprose/value.h"
#include "utils/status.h"

namespace hprose {

inline constexpr uint32_t kFullDuplexBit = 0x80000000u;
inline constexpr uint32_t kMaxBodyLength = 0x7fffffffu;

// One frame in memory.
struct Packet {
  bool full_duplex = true;
  uint32_t id = 0;
  Bytes body;
};

// Destination of whole writes; each Write call is one write of the frame.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual utils::Status Write(const char* data, size_t n) = 0;
};

// Source that delivers exactly n bytes or fails (end of stream included).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual utils::Status ReadFull(char* data, size_t n) = 0;
};

// Writes one frame: bodies up to 1400 bytes in one write together with the
// header, longer ones in two writes (1024 bytes of header and body start, then
// the rest of the body straight from the packet).
utils::Status SendData(ByteWriter& w, const Packet& p);

// Reads one frame into p. The body is always a buffer of its own, grown as
// the bytes arrive rather than reserved from the length word.
utils::Status RecvData(ByteReader& r, Packet& p);

// The two above over a socket descriptor (reads are buffered). Errors are
// texts in the style "read tcp4 127.0.0.1:9100: connection reset by peer";
// the peer closing the connection reads as "EOF". Every I/O failure is
// Unavailable: the connection is unusable. Whether a request on it may have
// reached the peer is for the transport to tell, which knows what it wrote.
class SocketWriter : public ByteWriter {
 public:
  SocketWriter(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  utils::Status Write(const char* data, size_t n) override;

 private:
  int fd_;
  std::string peer_;
};

class SocketReader : public ByteReader {
 public:
  SocketReader(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  utils::Status ReadFull(char* data, size_t n) override;

 private:
  int fd_;
  std::string peer_;
  char buf_[16384];
  size_t begin_ = 0, end_ = 0;
};

// errno as lower-case text ("connection refused").
std::string ErrnoText(int err);

}  // namespace hprose
