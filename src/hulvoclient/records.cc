#include "hulvoclient/records.h"

namespace hulvoclient {

namespace {
template <class R, class M>
utils::FieldEntry<R> J(std::string name, M R::*member, std::string key) {
  return utils::Field(std::move(name), member, {{"json", std::move(key)}});
}
}  // namespace

const utils::FieldTable<RealauthResult>& RealauthResult::Fields() {
  using R = RealauthResult;
  static const utils::FieldTable<R> table{
      "RealauthResult",
      {
          J("Status", &R::Status, "status"),
          J("Msg", &R::Msg, "msg"),
          J("ID", &R::ID, "id"),
          J("Verify", &R::Verify, "verify"),
          J("Sex", &R::Sex, "sex"),
          J("Birthday", &R::Birthday, "birthday"),
          J("ViaDB", &R::ViaDB, "viadb"),
      }};
  return table;
}

const utils::FieldTable<ThridpardyLoginData>& ThridpardyLoginData::Fields() {
  using T = ThridpardyLoginData;
  static const utils::FieldTable<T> table{
      "ThridpardyLoginData",
      {
          J("Result", &T::Result, "result"),
          J("Msg", &T::Msg, "msg"),
          J("ID", &T::ID, "id"),
          J("HallID", &T::HallID, "hallid"),
          J("URL", &T::URL, "url"),
          J("IP", &T::IP, "ip"),
          J("Port", &T::Port, "port"),
          J("Code", &T::Code, "code"),
      }};
  return table;
}

const utils::FieldTable<DataValue>& DataValue::Fields() {
  static const utils::FieldTable<DataValue> table{
      "DataValue",
      {
          utils::Field("Before", &DataValue::Before),
          utils::Field("Value", &DataValue::Value),
          utils::Field("After", &DataValue::After),
      }};
  return table;
}

}  // namespace hulvoclient
