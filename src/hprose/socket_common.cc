#include "hprose/socket_common.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace hprose {

namespace {

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// Bodies above this are read in steps of this size, so a length word alone
// never makes the reader allocate more than the bytes that actually came.
constexpr size_t kBodyStep = 1 << 20;

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

utils::Status SendData(ByteWriter& w, const Packet& p) {
  const size_t len = p.body.size();
  if (len > kMaxBodyLength) return utils::Status::InvalidArgument("hprose: request body too long");
  // The buffer sizes of the frame writer: up to 1400 body bytes go out with
  // their header in one write; longer bodies in two.
  size_t buf_size = len <= 504 ? 512 : len <= 1016 ? 1024 : len <= 1400 ? 2048 : 1024;
  char buf[2048];
  size_t header;
  if (p.full_duplex) {
    PutBE32(buf, static_cast<uint32_t>(len) | kFullDuplexBit);
    PutBE32(buf + 4, p.id);
    header = 8;
  } else {
    PutBE32(buf, static_cast<uint32_t>(len));
    header = 4;
  }
  size_t room = buf_size - header;
  if (len <= room) {
    std::memcpy(buf + header, p.body.data(), len);
    return w.Write(buf, header + len);
  }
  std::memcpy(buf + header, p.body.data(), room);
  utils::Status s = w.Write(buf, buf_size);
  if (!s.ok()) return s;
  return w.Write(p.body.data() + room, len - room);
}

utils::Status RecvData(ByteReader& r, Packet& p) {
  char word[4];
  utils::Status s = r.ReadFull(word, 4);
  if (!s.ok()) return s;
  uint32_t size = GetBE32(word);
  p.full_duplex = (size & kFullDuplexBit) != 0;
  if (p.full_duplex) {
    s = r.ReadFull(word, 4);
    if (!s.ok()) return s;
    p.id = GetBE32(word);
    size &= ~kFullDuplexBit;
  }
  // A fresh buffer per frame: the previous body may still be in a caller's hands.
  p.body = Bytes();
  size_t got = 0;
  while (got < size) {
    size_t step = std::min<size_t>(size - got, kBodyStep);
    p.body.resize(got + step);
    s = r.ReadFull(p.body.data() + got, step);
    if (!s.ok()) return s;
    got += step;
  }
  return {};
}

utils::Status SocketWriter::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return utils::Status::Unavailable("write tcp " + peer_ + ": " + ErrnoText(errno));
    }
    data += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

utils::Status SocketReader::ReadFull(char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (begin_ < end_) {
      size_t k = std::min(n - done, end_ - begin_);
      std::memcpy(data + done, buf_ + begin_, k);
      begin_ += k;
      done += k;
      continue;
    }
    // Large remainders go straight into the destination.
    char* dst = (n - done >= sizeof buf_) ? data + done : buf_;
    size_t cap = (dst == buf_) ? sizeof buf_ : n - done;
    ssize_t k = ::recv(fd_, dst, cap, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return utils::Status::Unavailable("read tcp " + peer_ + ": " + ErrnoText(errno));
    }
    if (k == 0) return utils::Status::Unavailable(done == 0 ? "EOF" : "unexpected EOF");
    if (dst == buf_) {
      begin_ = 0;
      end_ = static_cast<size_t>(k);
    } else {
      done += static_cast<size_t>(k);
    }
  }
  return {};
}

}  // namespace hprose
