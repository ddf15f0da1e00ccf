/*
 * Builds the client settings from environment variables or from a JSON file. The file route reads
 * the whole text, parses its first value and hands it to DecodeRecord, which matches keys through
 * the table in Conf::Fields. The environment route fills the members directly and supplies a
 * default cluster.
 */
#include "tesmar/conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tesmar/decoder.h"

namespace tesmar {

namespace {

// An unset variable and an empty one look the same to callers; a std::string must not be built
// from null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty
// element.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

void WriteStdoutLine(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may take only part of the text, so the loop goes on with the rest; an interrupted call
    // is repeated and other errors give up silently.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

const utils::FieldTable<Conf>& Conf::Fields() {
  // Built once, on the first call, and shared by later ones.
  static const utils::FieldTable<Conf> table{
      "tesmar.Conf",
      {
          utils::Field("AppID", &Conf::AppID, {{"json", "appId"}}),
          utils::Field("Cluster", &Conf::Cluster, {{"json", "cluster"}}),
          utils::Field("NameSpaceNames", &Conf::NameSpaceNames, {{"json", "namespaceNames"}}),
          utils::Field("IP", &Conf::IP, {{"json", "ip"}}),
          utils::Field("OneNamespaceMode", &Conf::OneNamespaceMode, {{"json", "oneNamespaceMode"}}),
          utils::Field("TagName", &Conf::TagName, {{"json", "tagname"}}),
      }};
  return table;
}

utils::Result<Conf> NewConfWithENV() {
  Conf conf;
  conf.AppID = Env("tesmar_appid");
  conf.IP = Env("tesmar_ip");
  if (conf.AppID.empty() || conf.IP.empty()) return utils::Status::Error("environment variable not set");
  conf.Cluster = Env("tesmar_cluster");
  if (conf.Cluster.empty()) conf.Cluster = "default";
  conf.NameSpaceNames = SplitComma(Env("tesmar_namespaces"));
  conf.TagName = Env("tesmar_tagname");
  std::string mode = Env("tesmar_onenamespacemode");
  // Only the exact texts "1" and "yes" switch the mode on; "true" or "YES" leaves it off.
  conf.OneNamespaceMode = mode == "1" || mode == "yes";
  return conf;
}

utils::Result<Conf> NewConf(const std::string& file_name) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The message is built before anything else is called, since later calls may overwrite errno.
    std::string message = "open " + file_name + ": " + std::strerror(errno);
    WriteStdoutLine("err: " + message);
    return utils::Status::Error(message);
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string message = "read " + file_name + ": " + std::strerror(errno);
      ::close(fd);
      return utils::Status::Error(message);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  nlohmann::json doc;
  try {
    // Reads one JSON value from the start; whatever follows it is left unread.
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return utils::Status::Error(e.what());
  }
  // Members whose keys are absent from the file keep their initial values, so a missing cluster
  // stays empty here.
  Conf conf;
  utils::Status st = DecodeRecord(doc, conf, "json");
  if (!st.ok()) return st;
  return conf;
}

}  // namespace tesmar
