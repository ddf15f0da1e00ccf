#include "kafka/config.h"

namespace kafka {

const utils::FieldTable<Config>& Config::Fields() {
  static const utils::FieldTable<Config> table{
      "kafka.Config",
      {
          utils::Field("Brokers", &Config::Brokers, {{"yaml", "brokers"}, {"json", "brokers"}}),
          utils::Field("GroupID", &Config::GroupID, {{"yaml", "groupid"}, {"json", "groupid"}}),
          utils::Field("Topic", &Config::Topic, {{"yaml", "topic"}, {"json", "topic"}}),
      }};
  return table;
}

}  // namespace kafka
