#include "app/topic_handler_promotion.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/applied.h"
#include "app/flat_json.h"
#include "app/fold.h"
#include "app/json_value.h"
#include "app/store.h"
#include "db/sql_builder.h"
#include "utils/cap_text.h"
#include "utils/convert.h"
#include "utils/format.h"

namespace app {

namespace {

using nlohmann::json;

constexpr char kIdMember[] = "id";
constexpr char kActionMember[] = "__action__";
constexpr std::string_view kIncrementPrefix = "@+";

// The message's value as it stands, for the error texts.
std::string_view ValueText(const kafka::Message& m) {
  return {reinterpret_cast<const char*>(m.Value.data()), m.Value.size()};
}

// A decoded member as a statement value: numbers, texts, booleans and null
// as they are; a nested array or object as a value no statement takes, so
// that the statement fails with an error naming it. Its text is rendered
// without recursion: a value nested thousands deep costs no stack.
db::Value ColumnValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return db::Value();
    case json::value_t::boolean:
      return db::Value(v.get<bool>());
    case json::value_t::number_integer:
      return db::Value(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return db::Value(v.get<uint64_t>());
    case json::value_t::number_float:
      return db::Value(v.get<double>());
    case json::value_t::string:
      return db::Value(v.get<std::string>());
    case json::value_t::array:
      return db::Value(db::Unsupported{"[]interface {}", jsonvalue::Dump(v)});
    default:
      return db::Value(db::Unsupported{"map[string]interface {}", jsonvalue::Dump(v)});
  }
}

// A double toward zero into 64 signed bits, saturating beyond the range.
int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

}  // namespace

uint64_t getUserID(const nlohmann::json& data) {
  if (!data.is_object()) return 0;
  auto it = data.find(kIdMember);
  if (it == data.end()) return 0;
  const json& v = *it;
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Negative ids and ids beyond 64 bits are not ids.
      if (!(d >= 0) || d >= 18446744073709551616.0) return 0;
      return static_cast<uint64_t>(d);  // fraction dropped
    }
    case json::value_t::string:
      return utils::AtoUi(v.get_ref<const std::string&>());
    default:
      return 0;
  }
}

int64_t IncrementAmount(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
    }
    case json::value_t::number_float:
      return TruncateToInt64(v.get<double>());
    case json::value_t::string:
      return utils::Atoi64(v.get_ref<const std::string&>());
    default:
      return 0;
  }
}

namespace {

constexpr std::string_view kInsert = "insert";
constexpr std::string_view kUpdate = "update";

// The member of a plain document as the JSON document would hold it: a
// non-negative integer is unsigned there, a negative one signed.
db::Value PlainColumnValue(const flatjson::Value& v) {
  using Kind = flatjson::Value::Kind;
  switch (v.kind) {
    case Kind::kBool:
      return db::Value(v.b);
    case Kind::kInt:
      if (v.i < 0) return db::Value(v.i);
      return db::Value(static_cast<uint64_t>(v.i));
    case Kind::kString:
      return db::Value(v.text);
    default:
      return db::Value();
  }
}

// getUserID and IncrementAmount for the members of a plain document.
uint64_t PlainUserID(const flatjson::Value& v) {
  using Kind = flatjson::Value::Kind;
  if (v.kind == Kind::kInt) return v.i < 0 ? 0 : static_cast<uint64_t>(v.i);
  if (v.kind == Kind::kString) return utils::AtoUi(v.text);
  return 0;
}

int64_t PlainIncrementAmount(const flatjson::Value& v) {
  using Kind = flatjson::Value::Kind;
  if (v.kind == Kind::kInt) return v.i;
  if (v.kind == Kind::kString) return utils::Atoi64(v.text);
  return 0;
}

// The request of a plain document, false when `text` is not one. The JSON
// document keeps its members by name in byte order, a name given twice at
// its later value: the members are taken in that order here too, so that
// columns reach the values in the same order (which decides between "@+ad"
// and "ad", both column ad).
bool DecodePlain(std::string_view text, PromotionRequest* req) {
  flatjson::PlainObject plain;
  if (!plain.Read(text)) return false;  // also a text that is not UTF-8: the document reader repairs it
  // Member indexes by name, and within a name by place; at most kRoom.
  uint8_t order[flatjson::PlainObject::kRoom];
  const size_t n = plain.size();
  for (size_t k = 0; k < n; ++k) {
    size_t j = k;
    const std::string_view key = plain.key(k);
    // std::string_view compares bytes as unsigned, as std::string does.
    for (; j > 0 && key < plain.key(order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(k);
  }
  // The last of each run of one name.
  auto last = [&](size_t j) { return j + 1 == n || plain.key(order[j + 1]) != plain.key(order[j]); };
  for (size_t j = 0; j < n; ++j) {
    if (!last(j)) continue;
    const std::string_view key = plain.key(order[j]);
    if (key == kIdMember) {
      req->user_id = PlainUserID(plain.value(order[j]));
    } else if (key == kActionMember) {
      const flatjson::Value v = plain.value(order[j]);
      if (v.kind == flatjson::Value::Kind::kString) req->action.assign(v.text);
    }
  }
  if (req->user_id == 0 || (req->action != kInsert && req->action != kUpdate)) return true;
  const bool update = req->action == kUpdate;
  for (size_t j = 0; j < n; ++j) {
    if (!last(j)) continue;
    const std::string_view key = plain.key(order[j]);
    if (key == kIdMember || key == kActionMember) continue;
    const flatjson::Value v = plain.value(order[j]);
    if (update && key.starts_with(kIncrementPrefix)) {
      const std::string_view column = key.substr(kIncrementPrefix.size());
      req->vals.Add(column, db::IncVal{PlainIncrementAmount(v), std::string(column)});
      req->increments = true;
    } else {
      req->vals.Add(key, PlainColumnValue(v));
    }
  }
  return true;
}

}  // namespace

utils::Result<PromotionRequest> DecodePromotionDocument(std::string_view text) {
  auto doc = jsonvalue::Parse(text);
  if (!doc.ok()) return doc.status();
  json& data = doc.value();
  // A null document decodes to an empty map, which has no user id.
  if (data.is_null()) data = json::object();
  if (!data.is_object()) {
    return utils::Status::InvalidArgument(utils::Sprintf(
        "json: cannot unmarshal %s into value of type map[string]interface {}", jsonvalue::KindName(data)));
  }
  PromotionRequest req;
  req.user_id = getUserID(data);
  if (auto it = data.find(kActionMember); it != data.end() && it->is_string()) {
    req.action = it->get<std::string>();
  }
  if (req.user_id == 0 || (req.action != kInsert && req.action != kUpdate)) return req;
  data.erase(kIdMember);
  data.erase(kActionMember);
  if (req.action == kInsert) {
    // Members are columns as they stand; the insert carries no id.
    for (const auto& [name, v] : data.items()) req.vals.Add(name, ColumnValue(v));
    return req;
  }
  for (const auto& [name, v] : data.items()) {
    if (std::string_view(name).starts_with(kIncrementPrefix)) {
      std::string column = name.substr(kIncrementPrefix.size());
      req.vals.Add(column, db::IncVal{IncrementAmount(v), column});
      req.increments = true;
    } else {
      req.vals.Add(name, ColumnValue(v));
    }
  }
  return req;
}

utils::Result<PromotionRequest> DecodePromotion(std::string_view text) {
  if (PromotionRequest req; DecodePlain(text, &req)) return req;
  return DecodePromotionDocument(text);
}

kafka::HandlerResult topicHandlerPromotion(const kafka::Message& message) {
  fold::PromotionPlan plan = fold::PlanPromotion(ValueText(message));
  db::SBResult result;
  db::SBValues& vals = plan.vals;
  switch (plan.write) {
    case fold::PromotionPlan::Write::kNone:
      return plan.done.result;
    case fold::PromotionPlan::Write::kInsert:
      result = db::Insert(true).Table(store::users::kTable).Value(vals).Exec();
      break;
    case fold::PromotionPlan::Write::kUpdate:
      // An increment counts again when repeated: recorded with the message.
      if (plan.increments && applied::Enabled()) return applied::updateOnce(message, plan.user_id, vals);
      result = db::Update()
                   .Table(store::users::kTable)
                   .Value(vals)
                   .Where(store::users::kWhereId)
                   .Exec({plan.user_id});
      break;
  }
  fold::Outcome o = fold::PromotionWritten(result);
  fold::Emit(o.lines);
  return o.result;
}

}  // namespace app
