#include "app/topic_handler_login2.h"

#include <limits>

#include "app/failed_step.h"
#include "app/fold.h"
#include "app/json_value.h"
#include "app/product.h"
#include "app/store.h"
#include "db/sql_builder.h"
#include "utils/cap_text.h"
#include "utils/format.h"
#include "xlog/xlog.h"

namespace app {

namespace {

using nlohmann::json;

// Letter case folding of member names as the standard decoder does it: ASCII
// letters, plus the two non-ASCII characters that fold to ASCII letters (the
// long s to "s" and the Kelvin sign to "k").
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F
      out.push_back('s');
      i += 1;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

enum class FieldKind { kUint32, kUint64, kInt64, kText, kBool };

struct FieldSpec {
  const char* member;
  FieldKind kind;
  const char* type_name;
  // Exactly one of these is used, by kind.
  uint32_t Login2Msg::*u32 = nullptr;
  uint64_t Login2Msg::*u64 = nullptr;
  int64_t Login2Msg::*i64 = nullptr;
  std::string Login2Msg::*text = nullptr;
  bool Login2Msg::*flag = nullptr;
};

FieldSpec U32(const char* m, uint32_t Login2Msg::*p) { return {m, FieldKind::kUint32, "uint32", p}; }
FieldSpec U64(const char* m, uint64_t Login2Msg::*p) {
  return {m, FieldKind::kUint64, "uint64", nullptr, p};
}
FieldSpec I64(const char* m, int64_t Login2Msg::*p) {
  return {m, FieldKind::kInt64, "int64", nullptr, nullptr, p};
}
FieldSpec Text(const char* m, std::string Login2Msg::*p) {
  return {m, FieldKind::kText, "string", nullptr, nullptr, nullptr, p};
}
FieldSpec Flag(const char* m, bool Login2Msg::*p) {
  return {m, FieldKind::kBool, "bool", nullptr, nullptr, nullptr, nullptr, p};
}

// Field order decides which field a folded name goes to when several would
// match; the names here are all distinct after folding.
const std::vector<FieldSpec>& Fields() {
  static const std::vector<FieldSpec> fields = {
      U32("userid", &Login2Msg::UserID),
      U32("appid", &Login2Msg::AppID),
      U32("channelid", &Login2Msg::ChannelID),
      U64("version", &Login2Msg::Version),
      Text("devicecode", &Login2Msg::DeviceCode),
      Text("actiontime", &Login2Msg::Time),
      Text("regtime", &Login2Msg::RegTime),
      Text("regip", &Login2Msg::RegIP),
      Text("phonenumber", &Login2Msg::PhoneNumber),
      Text("source", &Login2Msg::Source),
      I64("event", &Login2Msg::Event),
      I64("platform", &Login2Msg::Platform),
      Flag("ismingamelogin", &Login2Msg::IsWebSocket),
  };
  return fields;
}

const FieldSpec* FindField(const std::string& key) {
  for (const FieldSpec& f : Fields()) {
    if (key == f.member) return &f;
  }
  std::string folded = FoldName(key);
  for (const FieldSpec& f : Fields()) {
    if (folded == f.member) return &f;  // members are lower case already
  }
  return nullptr;
}

std::string TypeError(const json& v, const FieldSpec& f) {
  std::string what(jsonvalue::KindName(v));
  if (v.is_number()) what += " " + jsonvalue::NumberText(v);
  return utils::Sprintf("json: cannot unmarshal %s into struct field Login2Msg.%s of type %s", what,
                        f.member, f.type_name);
}

// Stores one member; empty text when taken, otherwise the type error.
std::string Take(const json& v, const FieldSpec& f, Login2Msg* msg) {
  if (v.is_null()) return {};  // null leaves the field as it is
  using T = json::value_t;
  switch (f.kind) {
    case FieldKind::kUint32:
      if (v.type() == T::number_unsigned &&
          v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        msg->*f.u32 = static_cast<uint32_t>(v.get<uint64_t>());
        return {};
      }
      break;
    case FieldKind::kUint64:
      if (v.type() == T::number_unsigned) {
        msg->*f.u64 = v.get<uint64_t>();
        return {};
      }
      break;
    case FieldKind::kInt64:
      if (v.type() == T::number_integer) {
        msg->*f.i64 = v.get<int64_t>();
        return {};
      }
      if (v.type() == T::number_unsigned &&
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        msg->*f.i64 = static_cast<int64_t>(v.get<uint64_t>());
        return {};
      }
      break;
    case FieldKind::kText:
      if (v.is_string()) {
        msg->*f.text = v.get<std::string>();
        return {};
      }
      break;
    case FieldKind::kBool:
      if (v.is_boolean()) {
        msg->*f.flag = v.get<bool>();
        return {};
      }
      break;
  }
  return TypeError(v, f);
}

}  // namespace

utils::Status DecodeLogin2Msg(std::string_view value, Login2Msg* msg) {
  // Members are taken in document order, so a later member overwrites an
  // earlier one for the same field; the first type error is the result, the
  // other members are still taken.
  std::string first_error;
  std::string top_kind;
  utils::Status st = jsonvalue::WalkObject(
      value,
      [&](const std::string& key, const json& v) {
        const FieldSpec* f = FindField(key);
        if (f == nullptr) return;
        std::string err = Take(v, *f, msg);
        if (!err.empty() && first_error.empty()) first_error = std::move(err);
      },
      &top_kind);
  if (!st.ok()) return st;
  if (top_kind == "null") return utils::Status::Ok();  // leaves the record as it is
  if (!top_kind.empty()) {
    return utils::Status::InvalidArgument(
        utils::Sprintf("json: cannot unmarshal %s into value of type Login2Msg", top_kind));
  }
  if (!first_error.empty()) return utils::Status::InvalidArgument(std::move(first_error));
  return utils::Status::Ok();
}

kafka::HandlerResult topicHandlerLogin2(const kafka::Message& message) {
  const std::string_view value(reinterpret_cast<const char*>(message.Value.data()),
                               message.Value.size());
  auto decoded = fold::DecodeLogin2(value);
  fold::Emit(decoded.done.lines);
  if (!decoded.event) return decoded.done.result;
  const Login2Msg& msg = *decoded.event;

  // Nothing is written yet: a product lookup that fails for now is retried.
  const auto found = getProductIDByPromotionData(msg.AppID, msg.ChannelID);
  if (!found.ok()) return RetryOf(found.status());

  namespace u = store::users;
  db::SBValues vals = fold::Login2Row(msg, *found);
  db::SBResult inserted = db::Insert(true).Table(u::kTable).Value(vals).Exec();

  // The source goes to the platform's user table whether or not the row was
  // inserted: a second registration keeps the row but updates the source.
  db::SBResult updated;
  updated.Success = true;
  if (std::optional<std::string> home = fold::Login2HomePage(msg)) {
    namespace t = store::usertableex;
    updated = db::Update()
                  .DB(store::MainDB())
                  .Table(t::kTable)
                  .AddValue(t::kHomePage, *home)
                  .Where(t::kWhereUserId)
                  .Exec({msg.UserID});
  }

  fold::Outcome o = fold::Login2Written(inserted, updated);
  fold::Emit(o.lines);
  return o.result;
}

}  // namespace app
