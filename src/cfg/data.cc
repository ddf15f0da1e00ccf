/*
 * Keeps the current and the start-up record behind two atomic references, both null until first
 * stored. The release store and the acquire load pair up, so a reader sees a record completely
 * filled in. A replaced record is freed when its last holder lets go.
 */
#include "cfg/data.h"

#include <atomic>

namespace cfg {

namespace {

// Both live until the process ends: tasks may read them during exit.
std::atomic<std::shared_ptr<const Config>>& av() {
  static auto* current = new std::atomic<std::shared_ptr<const Config>>();
  return *current;
}

std::atomic<std::shared_ptr<const Config>>& config() {
  static auto* startup = new std::atomic<std::shared_ptr<const Config>>();
  return *startup;
}

}  // namespace

std::shared_ptr<const Config> Data() { return av().load(std::memory_order_acquire); }
std::shared_ptr<const Config> StartupConfig() { return config().load(std::memory_order_acquire); }

void storeStartupConfig(std::shared_ptr<const Config> record) {
  config().store(std::move(record), std::memory_order_release);
}
void storeData(std::shared_ptr<const Config> record) { av().store(std::move(record), std::memory_order_release); }

}  // namespace cfg
