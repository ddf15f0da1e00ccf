#pragma once

// Smaller records returned by remote operations: the real-name check, the
// third-party login answer and the before/value/after triple of OpData.

#include <cstdint>
#include <string>

#include "utils/fields.h"

namespace hulvoclient {

// Decoded from the JSON text of RealAuth.
struct RealauthResult {
  int64_t Status = 0;
  std::string Msg;
  int64_t ID = 0;
  bool Verify = false;
  int64_t Sex = 0;
  std::string Birthday;
  bool ViaDB = false;

  static const utils::FieldTable<RealauthResult>& Fields();  // tag "json"
};

// First result of ThirdpartyLogin, decoded from the Hprose reply.
struct ThridpardyLoginData {
  int64_t Result = 0;
  std::string Msg;
  int64_t ID = 0;
  int64_t HallID = 0;
  std::string URL;
  uint64_t IP = 0;
  int64_t Port = 0;
  std::string Code;

  static const utils::FieldTable<ThridpardyLoginData>& Fields();  // tag "json"
};

// One entry of the OpData / OpDataX result map.
struct DataValue {
  int64_t Before = 0;
  int64_t Value = 0;
  int64_t After = 0;

  static const utils::FieldTable<DataValue>& Fields();
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

}  // namespace hulvoclient
