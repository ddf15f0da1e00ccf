#pragma once

// The configuration dump of the "load config" line: every field of a record
// and of its sections, nested sections indented, with field name and value.
// Secret fields (tagged "secret", or keyed pass, authkey or access_key_secret)
// show a fixed mask instead of their value, whatever it is; in the Kafka
// client settings, so do the values of secret settings.

#include <string>

#include "cfg/config.h"
#include "utils/fields.h"

namespace cfg {

inline constexpr const char* kSecretMask = "******";

// The multi-line dump of the record behind slot.
std::string DumpRecord(const utils::Slot& record);

// The dump of a configuration record on one line: every line feed becomes "##".
std::string DumpOneLine(const Config& record);

}  // namespace cfg
