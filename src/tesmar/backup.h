#pragma once

// The local backup file: the content of every namespace as MessagePack, a map
// from namespace name to a map from key to value (all text).

#include <string>

#include "tesmar/cache.h"
#include "utils/status.h"

namespace tesmar {

// ".<app id>_<cluster>", in the working directory; no escaping.
std::string BackupFileName(const std::string& app_id, const std::string& cluster);

// Replaces the file atomically: the content goes to a temporary file in the
// same directory (mode 0600), which is then renamed over the old one, so a
// crash never leaves a torn backup behind.
utils::Status WriteBackup(const std::string& file_name, const NamespaceSnapshot& content);

// Reads a backup written by WriteBackup. A missing, truncated or corrupt file
// gives an error naming the file.
utils::Result<NamespaceSnapshot> ReadBackup(const std::string& file_name);

}  // namespace tesmar
