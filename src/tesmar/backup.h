#pragma once

// The local backup file: the content of every namespace as MessagePack, a map
// from namespace name to a map from key to value (all text).

#include <cstddef>
#include <string>

#include "tesmar/cache.h"
#include "utils/status.h"

namespace tesmar {

// The largest backup file read or written. A configuration is a few KB; this
// leaves room for many namespaces at the document size limit.
inline constexpr size_t kMaxBackupBytes = size_t{16} << 20;

// ".<app id>_<cluster>", in the working directory; no escaping.
std::string BackupFileName(const std::string& app_id, const std::string& cluster);

// Replaces the file atomically: the content goes to a temporary file in the
// same directory (mode 0600), which is then renamed over the old one, so a
// crash never leaves a torn backup behind. Content that would make a file
// larger than kMaxBackupBytes is not written (an error; the old file stays).
utils::Status WriteBackup(const std::string& file_name, const NamespaceSnapshot& content);

// Reads a backup written by WriteBackup. A missing, truncated or corrupt file
// gives an error naming the file; so does one that is not a regular file or
// is larger than kMaxBackupBytes. Nothing is allocated by a length the file
// announces before the bytes are there.
utils::Result<NamespaceSnapshot> ReadBackup(const std::string& file_name);

}  // namespace tesmar
