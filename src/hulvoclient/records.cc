/*
 * Declares how three unrelated records map to JSON, one table per record. Two give explicit
 * lower-case keys, while the third relies on its member names. Each table is built on the first
 * call and shared by later ones.
 */
#include "hulvoclient/records.h"

#include "hulvoclient/json_field.h"

namespace hulvoclient {

const utils::FieldTable<RealauthResult>& RealauthResult::Fields() {
  using R = RealauthResult;
  static const utils::FieldTable<R> table{
      "RealauthResult",
      {
          JsonField("Status", &R::Status, "status"),
          JsonField("Msg", &R::Msg, "msg"),
          JsonField("ID", &R::ID, "id"),
          JsonField("Verify", &R::Verify, "verify"),
          JsonField("Sex", &R::Sex, "sex"),
          JsonField("Birthday", &R::Birthday, "birthday"),
          JsonField("ViaDB", &R::ViaDB, "viadb"),
      }};
  return table;
}

const utils::FieldTable<ThridpardyLoginData>& ThridpardyLoginData::Fields() {
  using T = ThridpardyLoginData;
  // Matching ignores case but not punctuation: "HallId" reaches HallID through the folded pass,
  // whereas "hall_id" matches nothing and is skipped.
  static const utils::FieldTable<T> table{
      "ThridpardyLoginData",
      {
          JsonField("Result", &T::Result, "result"),
          JsonField("Msg", &T::Msg, "msg"),
          JsonField("ID", &T::ID, "id"),
          JsonField("HallID", &T::HallID, "hallid"),
          JsonField("URL", &T::URL, "url"),
          JsonField("IP", &T::IP, "ip"),
          JsonField("Port", &T::Port, "port"),
          JsonField("Code", &T::Code, "code"),
      }};
  return table;
}

const utils::FieldTable<DataValue>& DataValue::Fields() {
  // No tags here, so the decoder takes the member names as keys: "Before" matches exactly and
  // "before" in the folded pass.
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
