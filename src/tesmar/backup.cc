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
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Status::Error(SysError("open", file_name));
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
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);

  nlohmann::json doc;
  try {
    doc = nlohmann::json::from_msgpack(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Corrupt(file_name, e.what());
  }
  if (!doc.is_object()) return Corrupt(file_name, "not a map of namespaces");
  NamespaceSnapshot out;
  for (const auto& [name, values] : doc.items()) {
    if (!values.is_object()) return Corrupt(file_name, utils::Sprintf("namespace %s is not a map", name));
    KeyValues& kv = out[name];
    for (const auto& [k, v] : values.items()) {
      if (!v.is_string()) return Corrupt(file_name, utils::Sprintf("value of %s in namespace %s is not text", k, name));
      kv[k] = v.get<std::string>();
    }
  }
  return out;
}

}  // namespace tesmar
