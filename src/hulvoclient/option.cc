#include "hulvoclient/option.h"

namespace hulvoclient {

void Option::ApplyDefaults() {
  if (RetryInterval == 0) RetryInterval = kDefaultRetryInterval;
  if (RetryCount == 0) RetryCount = kDefaultRetryCount;
  if (MaxConcurrentRequests < 1) MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  if (CallTimeout < 1) CallTimeout = kDefaultCallTimeout;
}

const utils::FieldTable<Option>& Option::Fields() {
  static const utils::FieldTable<Option> table{
      "hulvoclient.Option",
      {
          utils::Field("IP", &Option::IP, {{"yaml", "ip"}, {"json", "ip"}}),
          utils::Field("Port", &Option::Port, {{"yaml", "port"}, {"json", "port"}}),
          utils::Field("AppID", &Option::AppID, {{"yaml", "appid"}, {"json", "appid"}}),
          utils::Field("AuthKey", &Option::AuthKey, {{"yaml", "authkey"}, {"json", "authkey"}, {"secret", "true"}}),
          utils::Field("SlowLimit", &Option::SlowLimit, {{"yaml", "slow_limit"}, {"json", "slow_limit"}}),
          utils::Field("MaxPoolSize", &Option::MaxPoolSize, {{"yaml", "max_pool_size"}, {"json", "max_pool_size"}}),
          utils::Field("MaxConcurrentRequests", &Option::MaxConcurrentRequests,
                       {{"yaml", "max_concurrent_requests"}, {"json", "max_concurrent_requests"}}),
          utils::Field("RetryInterval", &Option::RetryInterval,
                       {{"yaml", "retry_interval"}, {"json", "retry_interval"}}),
          utils::Field("RetryCount", &Option::RetryCount, {{"yaml", "retry_count"}, {"json", "retry_count"}}),
          utils::Field("CallTimeout", &Option::CallTimeout, {{"yaml", "call_timeout"}, {"json", "call_timeout"}}),
      }};
  return table;
}

}  // namespace hulvoclient
