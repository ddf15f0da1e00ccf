/*
 * Copies an Hprose object or map into a record through its field table. Each incoming name is
 * looked up without regard to case, then its value is converted to the kind of the member's slot
 * and stored. Unknown names and nulls are passed over, while the first value that cannot be stored
 * ends the work with an error; members written before it keep their new values.
 */
#include "hulvoclient/value_convert.h"

#include <cctype>

namespace hulvoclient {

namespace convert_detail {

utils::Status KindError(const hprose::Value& v, const char* want) {
  return utils::Status::Internal(std::string("cannot read ") + v.DebugString() + " as " + want);
}

}  // namespace convert_detail

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, and a plain char
    // above 127 may be negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int FindField(const utils::RecordType& type, std::string_view name) {
  for (size_t i = 0; i < type.count(); ++i) {
    const utils::FieldInfo& info = type.info(i);
    // The first hit in table order wins; for User, "nick" and "NickName" both lead to the same
    // entry.
    if (EqualFold(info.name, name) || EqualFold(info.Tag("json"), name)) return static_cast<int>(i);
  }
  return -1;
}

utils::Status Store(const hprose::Value& v, const utils::Slot& s, std::string_view field) {
  using K = utils::Slot::Kind;
  auto fail = [&](const utils::Status& st) {
    return utils::Status::Internal("field " + std::string(field) + ": " + st.message());
  };
  switch (s.kind) {
    case K::kText: {
      auto r = v.ToText();
      if (!r.ok()) return fail(r.status());
      s.text() = *r;
      return {};
    }
    case K::kBool: {
      auto r = v.ToBool();
      if (!r.ok()) return fail(r.status());
      s.SetBool(*r);
      return {};
    }
    case K::kInt: {
      auto r = v.ToInt64();
      if (!r.ok()) return fail(r.status());
      // A number the member cannot hold is an error, such as 300 for an int8_t.
      if (!s.SetInt(*r)) return fail(utils::Status::Internal("out of range"));
      return {};
    }
    case K::kUint: {
      auto r = v.ToUint64();
      if (!r.ok()) return fail(r.status());
      if (!s.SetUint(*r)) return fail(utils::Status::Internal("out of range"));
      return {};
    }
    case K::kFloat: {
      auto r = v.ToDouble();
      if (!r.ok()) return fail(r.status());
      s.SetFloat(*r);
      return {};
    }
    default:
      return fail(utils::Status::Internal("unsupported member type " + s.type_name));
  }
}

}  // namespace

utils::Status FillRecordFromValue(const hprose::Value& v, const utils::Slot& record) {
  using K = hprose::Value::Kind;
  const utils::RecordType& type = *record.record;
  auto put = [&](std::string_view name, const hprose::Value& x) -> utils::Status {
    int i = FindField(type, name);
    // A null leaves the member untouched, so a reused record keeps its earlier value.
    if (i < 0 || x.IsNull()) return {};
    return Store(x, type.slot(record.ptr, static_cast<size_t>(i)), name);
  };
  if (v.IsNull()) return {};
  if (v.kind() == K::kObject) {
    const hprose::Object& o = v.AsObject();
    // Names and values are separate lists, and the shorter one ends the walk.
    for (size_t i = 0; i < o.fields().size() && i < o.values.size(); ++i) {
      utils::Status st = put(o.fields()[i], o.values[i]);
      if (!st.ok()) return st;
    }
    return {};
  }
  if (v.kind() == K::kMap) {
    for (const auto& [k, x] : v.AsMap()) {
      auto name = k.ToText();
      // A key with no text form cannot name a member, so its pair is skipped.
      if (!name.ok()) continue;
      utils::Status st = put(*name, x);
      if (!st.ok()) return st;
    }
    return {};
  }
  return convert_detail::KindError(v, type.type_name.c_str());
}

}  // namespace hulvoclient
