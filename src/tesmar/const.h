#pragma once

// Time limits and fixed values of the configuration-centre client.

#include <chrono>
#include <cstdint>

namespace tesmar {

// Whole-request limit of a configuration fetch.
inline constexpr std::chrono::milliseconds queryTimeout{2000};
// Pause of the long poller between two poll cycles, counted from the end of a cycle.
inline constexpr std::chrono::milliseconds longPoolInterval{2000};
// Whole-request limit of a notification poll; the server may hold it open that long.
inline constexpr std::chrono::milliseconds longPoolTimeout{90000};
// Notification id of a namespace that has not been synchronised yet.
inline constexpr int64_t defaultNotificationID = -1;

// The settings file read when the environment does not name the service.
inline constexpr const char* kConfFileName = "tesmar.json";
// Tag name used to decode when the settings name none.
inline constexpr const char* kDefaultTagName = "config";

// The time limits a client works with. The service always runs with the
// defaults; tests shorten them instead of waiting through them.
struct Timing {
  std::chrono::milliseconds query_timeout = queryTimeout;
  std::chrono::milliseconds poll_interval = longPoolInterval;
  std::chrono::milliseconds poll_timeout = longPoolTimeout;
};

}  // namespace tesmar
