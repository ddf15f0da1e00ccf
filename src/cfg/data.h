#pragma once

// The current configuration record: one atomically replaced reference to an
// immutable record.

#include <memory>

#include "cfg/config.h"

namespace cfg {

// The current record; null before start-up stored the first one. A reference
// obtained before a reload keeps showing the values it had.
std::shared_ptr<const Config> Data();

// The record decoded at start-up; never replaced by a reload.
std::shared_ptr<const Config> StartupConfig();

// Start-up and reload store records here; nothing else does.
void storeStartupConfig(std::shared_ptr<const Config> record);
void storeData(std::shared_ptr<const Config> record);

}  // namespace cfg
