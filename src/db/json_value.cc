/*
 * Turns one decoded JSON node into a statement value by switching on its stored type; scalars are
 * copied out, while lists and objects become Unsupported, carrying a type name and a text form.
 */
#include "db/json_value.h"

namespace db {

Value ValueFromJson(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<int64_t>());
    case T::number_unsigned:
      return Value(j.get<uint64_t>());
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get<std::string>());
    case T::binary:
      // get_binary() returns a reference, so both iterators belong to one container.
      return Value(Bytes(j.get_binary().begin(), j.get_binary().end()));
    case T::array:
      return Value(Unsupported{"[]interface {}", utils::ToValueText(j)});
    case T::object:
      return Value(Unsupported{"map[string]interface {}", utils::ToValueText(j)});
  }
  return Value();
}

}  // namespace db
