#pragma once

// Connection settings of the configuration-centre client: which application,
// cluster and namespaces to read, and where the service is.

#include <string>
#include <vector>

#include "utils/fields.h"
#include "utils/status.h"

namespace tesmar {

struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // host or host:port of the configuration service
  bool OneNamespaceMode = false;
  std::string TagName;  // tag under which the caller's record declares its keys

  // Keys of the settings file under the tag name "json".
  static const utils::FieldTable<Conf>& Fields();
};

// Settings from the tesmar_* environment variables. Fails with
// "environment variable not set" unless tesmar_appid and tesmar_ip are both
// non-empty.
utils::Result<Conf> NewConfWithENV();

// Settings from a JSON file (relative names are taken from the working
// directory). Only the first JSON value of the file is read. When the file
// cannot be opened, one "err: <message>" line goes to standard output.
utils::Result<Conf> NewConf(const std::string& file_name);

}  // namespace tesmar
