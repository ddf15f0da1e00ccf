/*
 * Walks a generic JSON value and a typed slot side by side and writes the value into the record.
 * Decode chooses by the slot's kind; lists, maps and records call it again for their parts,
 * extending the key path that errors report. The first failure is returned up through all levels,
 * and what was written before it stays.
 */
#include "tesmar/decoder.h"

#include <cmath>
#include <string>

#include "utils/format.h"

namespace tesmar {

namespace {

using utils::Slot;
using utils::Status;
using Kind = utils::Slot::Kind;

// Folds ASCII letters only; other bytes, including those of UTF-8 text, must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Builds error paths: "db" and "host" give "db.host", while a top-level key gets no leading dot.
std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out.push_back('.');
  out.append(key);
  return out;
}

Status Mismatch(const std::string& path, const Slot& slot, const nlohmann::json& value) {
  return Status::Error(utils::Sprintf("'%s' expected type '%s', got unconvertible type '%s'", path, slot.type_name,
                                      GenericTypeName(value)));
}

Status Overflow(const std::string& path, const Slot& slot) {
  return Status::Error(utils::Sprintf("'%s' number out of range for type '%s'", path, slot.type_name));
}

class Decoder {
 public:
  // Only a view of the tag name is kept, so its text must outlive the decoder.
  explicit Decoder(std::string_view tag_name) : tag_name_(tag_name) {}

  Status Decode(const nlohmann::json& v, const Slot& slot, const std::string& path) const {
    // Null is handled before the kind is looked at, so it neither clears a list nor makes an
    // optional record present, and it is no type mismatch.
    if (v.is_null()) return Status();
    switch (slot.kind) {
      case Kind::kText:
        if (!v.is_string()) return Mismatch(path, slot, v);
        slot.text() = v.get_ref<const std::string&>();
        return Status();
      case Kind::kBool:
        if (!v.is_boolean()) return Mismatch(path, slot, v);
        slot.SetBool(v.get<bool>());
        return Status();
      case Kind::kInt:
      case Kind::kUint:
        return DecodeInteger(v, slot, path);
      case Kind::kFloat:
        if (!v.is_number()) return Mismatch(path, slot, v);
        slot.SetFloat(v.get<double>());
        return Status();
      case Kind::kList:
        return DecodeList(v, slot, path);
      case Kind::kRecord:
        if (!v.is_object()) return Mismatch(path, slot, v);
        return DecodeFields(v, *slot.record, slot.ptr, path);
      case Kind::kOptionalRecord:
        if (!v.is_object()) return Mismatch(path, slot, v);
        // make_present runs only after the object check, so a value of the wrong type does not
        // create the section.
        return DecodeFields(v, *slot.record, slot.make_present(slot.ptr), path);
      case Kind::kMap:
        return DecodeMap(v, slot, path);
    }
    return Mismatch(path, slot, v);
  }

 private:
  Status DecodeInteger(const nlohmann::json& v, const Slot& slot, const std::string& path) const {
    bool fits = false;
    // The library counts unsigned numbers as integers too, so this test must come first; otherwise
    // values above the int64_t maximum would be read as signed.
    if (v.is_number_unsigned()) {
      fits = slot.SetUint(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      fits = slot.SetInt(v.get<int64_t>());
    } else if (v.is_number_float()) {
      // JSON documents arrive with their numbers turned into doubles, so whole numbers take this
      // branch too. The fraction is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
      double d = std::trunc(v.get<double>());
      // Converting a double outside the target's range is undefined, so the range is checked
      // first. The upper bound is exclusive because 2^63 is an exact double but one more than
      // int64_t can hold.
      if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        fits = slot.SetInt(static_cast<int64_t>(d));
      } else if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0) {
        // Takes values from 2^63 up to just below 2^64, such as 1e19. NaN, infinities and larger
        // values leave fits false and end as Overflow.
        fits = slot.SetUint(static_cast<uint64_t>(d));
      }
    } else {
      return Mismatch(path, slot, v);
    }
    return fits ? Status() : Overflow(path, slot);
  }

  Status DecodeList(const nlohmann::json& v, const Slot& slot, const std::string& path) const {
    if (!v.is_array()) return Mismatch(path, slot, v);
    // The new list replaces the old one, even when the new one is empty. If an element fails,
    // those before it remain.
    slot.list_clear(slot.ptr);
    for (size_t i = 0; i < v.size(); ++i) {
      Slot element = slot.list_append(slot.ptr);
      // The index becomes part of the path, so the third element of "ports" is reported as
      // "ports[2]".
      Status st = Decode(v[i], element, utils::Sprintf("%s[%d]", path, i));
      if (!st.ok()) return st;
    }
    return Status();
  }

  Status DecodeMap(const nlohmann::json& v, const Slot& slot, const std::string& path) const {
    if (!v.is_object()) return Mismatch(path, slot, v);
    for (const auto& [key, value] : v.items()) {
      // Unlike a list, the map is not cleared first, so entries under keys that the value does not
      // mention stay.
      Slot entry = slot.map_insert(slot.ptr, key);
      Status st = Decode(value, entry, Join(path, key));
      if (!st.ok()) return st;
    }
    return Status();
  }

  Status DecodeFields(const nlohmann::json& v, const utils::RecordType& type, void* record,
                      const std::string& path) const {
    size_t n = type.count();
    for (size_t i = 0; i < n; ++i) {
      const utils::FieldInfo& info = type.info(i);
      // With the tag "host,opt" the key is "host". With ",opt" nothing is left before the comma,
      // and the field name is used.
      std::string_view key = info.Tag(tag_name_);
      // A tag may carry options after a comma; "-" keeps the field out.
      key = key.substr(0, key.find(','));
      if (key == "-") continue;
      if (key.empty()) key = info.name;
      const nlohmann::json* found = Lookup(v, key);
      // A field whose key is missing keeps what the record held, which is how defaults survive.
      if (found == nullptr) continue;
      Status st = Decode(*found, type.slot(record, i), Join(path, key));
      if (!st.ok()) return st;
    }
    return Status();
  }

  // The exact key, else the first key (in ascending order) equal to it when
  // letter case is ignored.
  static const nlohmann::json* Lookup(const nlohmann::json& obj, std::string_view key) {
    // The exact match is tried first, so with both "Host" and "host" present, a field keyed "host"
    // gets its own entry.
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto e = obj.begin(); e != obj.end(); ++e) {
      if (EqualFold(e.key(), key)) return &*e;
    }
    return nullptr;
  }

  std::string_view tag_name_;
};

}  // namespace

const char* GenericTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    // Signed and unsigned numbers share one name, because the difference lies only in how the
    // parser stored them.
    case nlohmann::json::value_t::number_unsigned: return "int";
    case nlohmann::json::value_t::number_float: return "float64";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::null: return "nil";
    default: return "binary";
  }
}

utils::Status DecodeValue(const nlohmann::json& value, const utils::Slot& slot, std::string_view tag_name) {
  // Decoding starts with an empty path, so a mismatch at the top level is reported as ''.
  return Decoder(tag_name).Decode(value, slot, "");
}

}  // namespace tesmar
