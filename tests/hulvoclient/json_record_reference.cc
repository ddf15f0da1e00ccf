// The reference the account-service client's JSON decoding is compared
// with: the record filled from a whole nlohmann document, member by member,
// by the rules of hulvoclient/json_record.h. Slow and plain; the library
// decodes without building the document.

#include "json_record_reference.h"

#include <cctype>
#include <string>
#include <string_view>

namespace hulvoclient::reference {

namespace {

using Json = nlohmann::json;
using utils::Slot;

const char* JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view JsonKey(const utils::FieldInfo& info) {
  std::string_view key = info.Tag("json");
  return key.empty() ? std::string_view(info.name) : key;
}

// Index of the field for a document key: the exact key first, then the key in
// another letter case; -1 when none.
int FindField(const utils::RecordType& type, std::string_view key) {
  size_t n = type.count();
  for (size_t i = 0; i < n; ++i) {
    if (JsonKey(type.info(i)) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (EqualFold(JsonKey(type.info(i)), key)) return static_cast<int>(i);
  }
  return -1;
}

class Filler {
 public:
  void Fill(const Json& j, const Slot& s, const std::string& path);
  utils::Status first() const { return first_; }

 private:
  void Mismatch(const std::string& what, const Slot& s, const std::string& path) {
    if (!first_.ok()) return;
    first_ = utils::Status::Internal("json: cannot unmarshal " + what + " into " +
                                  (path.find('.') == std::string::npos ? "value" : "field " + path) + " of type " +
                                  s.type_name);
  }
  void FillRecord(const Json& j, void* record, const utils::RecordType& type, const std::string& path);

  utils::Status first_;
};

void Filler::FillRecord(const Json& j, void* record, const utils::RecordType& type, const std::string& path) {
  for (const auto& [key, value] : j.items()) {
    int i = FindField(type, key);
    if (i < 0) continue;
    Fill(value, type.slot(record, static_cast<size_t>(i)), path + "." + std::string(JsonKey(type.info(i))));
  }
}

void Filler::Fill(const Json& j, const Slot& s, const std::string& path) {
  if (j.is_null()) return;  // null leaves the member as it was
  switch (s.kind) {
    case Slot::Kind::kText:
      if (j.is_string()) s.text() = j.get<std::string>();
      else Mismatch(JsonKind(j), s, path);
      return;
    case Slot::Kind::kBool:
      if (j.is_boolean()) s.SetBool(j.get<bool>());
      else Mismatch(JsonKind(j), s, path);
      return;
    case Slot::Kind::kInt:
    case Slot::Kind::kUint: {
      bool stored = false;
      if (j.is_number_unsigned()) stored = s.SetUint(j.get<uint64_t>());
      else if (j.is_number_integer()) stored = s.SetInt(j.get<int64_t>());
      if (!stored) Mismatch(j.is_number() ? "number " + j.dump() : std::string(JsonKind(j)), s, path);
      return;
    }
    case Slot::Kind::kFloat:
      if (j.is_number()) s.SetFloat(j.get<double>());
      else Mismatch(JsonKind(j), s, path);
      return;
    case Slot::Kind::kList:
      if (!j.is_array()) {
        Mismatch(JsonKind(j), s, path);
        return;
      }
      s.list_clear(s.ptr);
      for (const auto& e : j) Fill(e, s.list_append(s.ptr), path);
      return;
    case Slot::Kind::kMap:
      if (!j.is_object()) {
        Mismatch(JsonKind(j), s, path);
        return;
      }
      for (const auto& [k, v] : j.items()) Fill(v, s.map_insert(s.ptr, k), path);
      return;
    case Slot::Kind::kRecord:
      if (!j.is_object()) {
        Mismatch(JsonKind(j), s, path);
        return;
      }
      FillRecord(j, s.ptr, *s.record, path);
      return;
    case Slot::Kind::kOptionalRecord:
      if (!j.is_object()) {
        Mismatch(JsonKind(j), s, path);
        return;
      }
      FillRecord(j, s.make_present(s.ptr), *s.record, path);
      return;
  }
}

}  // namespace

utils::Status FillRecordFromJson(const nlohmann::json& doc, const utils::Slot& slot) {
  Filler f;
  f.Fill(doc, slot, slot.type_name);
  return f.first();
}

}  // namespace hulvoclient::reference
