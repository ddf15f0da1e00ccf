#include "tesmar/backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/format.h"

namespace tesmar {

namespace {

std::string SysError(const char* op, const std::string& name) {
  return utils::Sprintf("%s %s: %s", op, name, std::strerror(errno));
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

utils::Status Corrupt(const std::string& name, std::string_view why) {
  return utils::Status::Error(utils::Sprintf("backup file %s is corrupt: %s", name, why));
}

// Reads the one shape a backup has: a MessagePack map from text to maps from
// text to text. The shape is fixed, so no recursion; every length is checked
// against the bytes that are left before anything is read or allocated by it.
class SnapshotReader {
 public:
  explicit SnapshotReader(const std::vector<uint8_t>& bytes) : p_(bytes.data()), begin_(p_), end_(p_ + bytes.size()) {}

  bool Read(NamespaceSnapshot* out, std::string* why) {
    uint64_t namespaces = 0;
    if (!MapHeader(&namespaces, why)) return Shape(why, "not a map of namespaces");
    for (uint64_t i = 0; i < namespaces; ++i) {
      std::string name;
      if (!Text(&name, why)) return Shape(why, "a namespace name is not text");
      uint64_t keys = 0;
      if (!MapHeader(&keys, why)) return Shape(why, utils::Sprintf("namespace %s is not a map", name));
      // A repeated name or key replaces the earlier one.
      KeyValues& kv = (*out)[name];
      kv.clear();
      for (uint64_t j = 0; j < keys; ++j) {
        std::string key, value;
        if (!Text(&key, why)) return Shape(why, utils::Sprintf("a key in namespace %s is not text", name));
        if (!Text(&value, why)) {
          return Shape(why, utils::Sprintf("value of %s in namespace %s is not text", key, name));
        }
        kv[std::move(key)] = std::move(value);
      }
    }
    if (p_ != end_) {
      *why = utils::Sprintf("%d bytes after the end of the content", static_cast<size_t>(end_ - p_));
      return false;
    }
    return true;
  }

 private:
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  // MapHeader and Text fail with an empty reason when the next value has
  // another type; the caller then names what was expected there.
  static bool Shape(std::string* why, const std::string& wrong_type) {
    if (why->empty()) *why = wrong_type;
    return false;
  }

  bool Truncated(std::string* why) const {
    *why = utils::Sprintf("truncated at byte %d", static_cast<size_t>(p_ - begin_));
    return false;
  }

  // The big-endian unsigned number of n bytes.
  bool Number(size_t n, uint64_t* out, std::string* why) {
    if (Left() < n) return Truncated(why);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | *p_++;
    *out = v;
    return true;
  }

  bool MapHeader(uint64_t* entries, std::string* why) {
    if (Left() < 1) return Truncated(why);
    uint8_t b = *p_;
    if (b >= 0x80 && b <= 0x8f) {
      ++p_;
      *entries = b & 0x0f;
    } else if (b == 0xde || b == 0xdf) {
      ++p_;
      if (!Number(b == 0xde ? 2 : 4, entries, why)) return false;
    } else {
      why->clear();
      return false;
    }
    // Every entry takes at least two bytes (a key and a value).
    if (*entries > Left() / 2) {
      *why = utils::Sprintf("map of %d entries at byte %d is longer than the file", *entries,
                            static_cast<size_t>(p_ - begin_));
      return false;
    }
    return true;
  }

  bool Text(std::string* out, std::string* why) {
    if (Left() < 1) return Truncated(why);
    uint8_t b = *p_;
    uint64_t size = 0;
    if (b >= 0xa0 && b <= 0xbf) {
      ++p_;
      size = b & 0x1f;
    } else if (b >= 0xd9 && b <= 0xdb) {
      ++p_;
      if (!Number(size_t{1} << (b - 0xd9), &size, why)) return false;
    } else {
      why->clear();
      return false;
    }
    if (size > Left()) return Truncated(why);
    out->assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(size));
    p_ += size;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
};

bool ParseSnapshot(const std::vector<uint8_t>& bytes, NamespaceSnapshot* out, std::string* why) {
  return SnapshotReader(bytes).Read(out, why);
}

}  // namespace

std::string BackupFileName(const std::string& app_id, const std::string& cluster) {
  return utils::Sprintf(".%s_%s", app_id, cluster);
}

utils::Status WriteBackup(const std::string& file_name, const NamespaceSnapshot& content) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, values] : content) {
    nlohmann::json& ns = doc[name] = nlohmann::json::object();
    for (const auto& [k, v] : values) ns[k] = v;
  }
  std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(doc);
  // A file the reader would refuse is not written: the old one stays.
  if (bytes.size() > kMaxBackupBytes) {
    return utils::Status::InvalidArgument(utils::Sprintf(
        "backup of %d bytes is larger than the limit of %d bytes; %s not replaced", bytes.size(), kMaxBackupBytes,
        file_name));
  }

  // mkstemp creates the file with mode 0600 in the backup's own directory, so
  // the rename below stays on one file system and is atomic.
  std::string tmp = file_name + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return utils::Status::Error(SysError("create", tmp));
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  std::string error;
  if (!ok) error = SysError("write", tmp);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = SysError("sync", tmp);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = SysError("close", tmp);
  }
  if (ok && ::rename(tmp.c_str(), file_name.c_str()) != 0) {
    ok = false;
    error = SysError("rename", file_name);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return utils::Status::Error(error);
  }
  return utils::Status();
}

utils::Result<NamespaceSnapshot> ReadBackup(const std::string& file_name) {
  // O_NONBLOCK: a FIFO put in the backup's place must not hang the start.
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return utils::Status::Error(SysError("open", file_name));
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    utils::Status st = utils::Status::Error(SysError("stat", file_name));
    ::close(fd);
    return st;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Corrupt(file_name, "not a regular file");
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxBackupBytes) {
    ::close(fd);
    return Corrupt(file_name, utils::Sprintf("larger than the limit of %d bytes", kMaxBackupBytes));
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      utils::Status st = utils::Status::Error(SysError("read", file_name));
      ::close(fd);
      return st;
    }
    if (n == 0) break;
    // Checked while reading: the file may grow after the fstat.
    if (bytes.size() + static_cast<size_t>(n) > kMaxBackupBytes) {
      ::close(fd);
      return Corrupt(file_name, utils::Sprintf("larger than the limit of %d bytes", kMaxBackupBytes));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);

  NamespaceSnapshot out;
  std::string why;
  if (!ParseSnapshot(bytes, &out, &why)) return Corrupt(file_name, why);
  return out;
}

}  // namespace tesmar
