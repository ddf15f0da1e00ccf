#pragma once

// The consumer section of the service configuration (key "kafka"): where the
// group members bootstrap from, which group they join and what they read.

#include <string>
#include <tuple>
#include <vector>

#include "utils/fields.h"

namespace kafka {

struct Config {
  std::vector<std::string> Brokers;  // host:port addresses to bootstrap from
  std::string GroupID;               // consumer group; also the tag of the group's log lines
  std::vector<std::string> Topic;    // full topic names (prefix included)

  static const utils::FieldTable<Config>& Fields();  // tags "yaml" and "json"

  // Field values in declaration order, for the "%v" rendering.
  auto FieldValues() const { return std::tie(Brokers, GroupID, Topic); }
};

}  // namespace kafka
