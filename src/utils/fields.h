#pragma once

// Declared field tables: a record lists its members once, each with its field
// name and its tags by tag name ("yaml", "json", "db", ...). Generic decoders
// (the configuration decoder, row scanning into records) walk the table and
// reach each member through a type-erased Slot, without knowing the record.
//
//   struct DbConfig {
//     std::string Host;
//     int MaxIdle = 0;
//     static const utils::FieldTable<DbConfig>& Fields() {
//       static const utils::FieldTable<DbConfig> table{
//           utils::Field("Host", &DbConfig::Host, {{"yaml", "host"}}),
//           utils::Field("MaxIdle", &DbConfig::MaxIdle, {{"yaml", "max_idle"}}),
//       };
//       return table;
//     }
//   };
//
// Member types a table may hold: std::string, bool, every signed and unsigned
// integer, float and double, std::vector<T> of any of these, a record with a
// table of its own, std::shared_ptr<Record> (an optional section: absent stays
// null), and std::map<std::string, T>.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace utils {

struct FieldInfo {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;

  // The tag's value, or empty when the field has no such tag.
  std::string_view Tag(std::string_view tag_name) const {
    for (const auto& [k, v] : tags) {
      if (k == tag_name) return v;
    }
    return {};
  }
};

struct Slot;

// A record's table, type-erased.
struct RecordType {
  std::string type_name;
  size_t (*count)();
  const FieldInfo& (*info)(size_t i);
  Slot (*slot)(void* record, size_t i);
};

// A reference to one member (or one list element / map value) of a record.
struct Slot {
  enum class Kind { kText, kBool, kInt, kUint, kFloat, kList, kRecord, kOptionalRecord, kMap };

  Kind kind;
  void* ptr;
  int bits = 64;                   // kInt, kUint, kFloat: width of the member
  std::string type_name;           // as errors print it: string, int8, int, bool, []string, ...
  const RecordType* record = nullptr;  // kRecord, kOptionalRecord: the record's table

  // kList
  std::function<void(void*)> list_clear;
  std::function<Slot(void*)> list_append;  // appends a zero element, gives its slot
  std::function<size_t(const void*)> list_size;
  std::function<Slot(void*, size_t)> list_at;
  // kOptionalRecord
  std::function<void*(void*)> make_present;  // creates the record when absent, gives it
  std::function<void*(void*)> get;           // the record, or null when absent
  // kMap (text keys)
  std::function<Slot(void*, const std::string&)> map_insert;
  std::function<std::vector<std::string>(const void*)> map_keys;

  // Typed access for the scalar kinds.
  std::string& text() const { return *static_cast<std::string*>(ptr); }
  void SetBool(bool v) const { *static_cast<bool*>(ptr) = v; }
  // Stores v when it fits the member's width; false when it does not.
  bool SetInt(int64_t v) const;
  bool SetUint(uint64_t v) const;
  void SetFloat(double v) const;
  int64_t GetInt() const;
  uint64_t GetUint() const;
  double GetFloat() const;
  bool GetBool() const { return *static_cast<const bool*>(ptr); }
  // kRecord: slot of field i of the nested record.
  Slot FieldSlot(size_t i) const { return record->slot(ptr, i); }
};

template <class T>
concept HasFieldTable = requires { T::Fields(); };

namespace fields_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
std::string IntTypeName() {
  std::string base = std::is_signed_v<T> ? "int" : "uint";
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) return base;
  return base + std::to_string(sizeof(T) * 8);
}

template <class R>
const RecordType& RecordTypeOf();

template <class T>
Slot MakeSlot(T* p);

template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return IntTypeName<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsSharedPtr<T>::value) {
    return "*" + RecordTypeOf<typename T::element_type>().type_name;
  } else if constexpr (IsTextMap<T>::value) {
    return "map[string]" + TypeNameOf<typename T::mapped_type>();
  } else {
    return RecordTypeOf<T>().type_name;
  }
}

template <class T>
Slot MakeSlot(T* p) {
  Slot s{};
  s.ptr = p;
  s.type_name = TypeNameOf<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    s.kind = Slot::Kind::kText;
  } else if constexpr (std::is_same_v<T, bool>) {
    s.kind = Slot::Kind::kBool;
  } else if constexpr (std::is_integral_v<T>) {
    s.kind = std::is_signed_v<T> ? Slot::Kind::kInt : Slot::Kind::kUint;
    s.bits = sizeof(T) * 8;
  } else if constexpr (std::is_floating_point_v<T>) {
    s.kind = Slot::Kind::kFloat;
    s.bits = sizeof(T) * 8;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    s.kind = Slot::Kind::kList;
    s.list_clear = [](void* v) { static_cast<T*>(v)->clear(); };
    s.list_append = [](void* v) {
      auto* vec = static_cast<T*>(v);
      vec->emplace_back();
      return MakeSlot<E>(&vec->back());
    };
    s.list_size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    s.list_at = [](void* v, size_t i) { return MakeSlot<E>(&(*static_cast<T*>(v))[i]); };
  } else if constexpr (IsSharedPtr<T>::value) {
    using R = typename T::element_type;
    s.kind = Slot::Kind::kOptionalRecord;
    s.record = &RecordTypeOf<R>();
    s.make_present = [](void* v) -> void* {
      auto* sp = static_cast<T*>(v);
      if (!*sp) *sp = std::make_shared<R>();
      return sp->get();
    };
    s.get = [](void* v) -> void* { return static_cast<T*>(v)->get(); };
  } else if constexpr (IsTextMap<T>::value) {
    using V = typename T::mapped_type;
    s.kind = Slot::Kind::kMap;
    s.map_insert = [](void* m, const std::string& k) { return MakeSlot<V>(&(*static_cast<T*>(m))[k]); };
    s.map_keys = [](const void* m) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : *static_cast<const T*>(m)) keys.push_back(k);
      return keys;
    };
  } else {
    static_assert(HasFieldTable<T>, "member type has no field table");
    s.kind = Slot::Kind::kRecord;
    s.record = &RecordTypeOf<T>();
  }
  return s;
}

}  // namespace fields_detail

template <class R>
struct FieldEntry {
  FieldInfo info;
  std::function<Slot(R&)> slot;
};

// One entry of a table: the field's name, its member and its tags.
template <class R, class M>
FieldEntry<R> Field(std::string name, M R::*member,
                    std::initializer_list<std::pair<std::string, std::string>> tags = {}) {
  return FieldEntry<R>{FieldInfo{std::move(name), tags},
                       [member](R& r) { return fields_detail::MakeSlot<M>(&(r.*member)); }};
}

template <class R>
class FieldTable {
 public:
  FieldTable(std::string type_name, std::initializer_list<FieldEntry<R>> entries)
      : type_name_(std::move(type_name)), entries_(entries) {}
  FieldTable(std::initializer_list<FieldEntry<R>> entries) : FieldTable("struct", entries) {}

  size_t size() const { return entries_.size(); }
  const FieldInfo& info(size_t i) const { return entries_[i].info; }
  Slot slot(R& r, size_t i) const { return entries_[i].slot(r); }
  const std::string& type_name() const { return type_name_; }

  // Index of the field whose tag tag_name is key, or -1.
  int FindByTag(std::string_view tag_name, std::string_view key) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].info.Tag(tag_name) == key) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::string type_name_;
  std::vector<FieldEntry<R>> entries_;
};

namespace fields_detail {
template <class R>
const RecordType& RecordTypeOf() {
  static const RecordType type{
      R::Fields().type_name(),
      [] { return R::Fields().size(); },
      [](size_t i) -> const FieldInfo& { return R::Fields().info(i); },
      [](void* rec, size_t i) { return R::Fields().slot(*static_cast<R*>(rec), i); },
  };
  return type;
}
}  // namespace fields_detail

// The type-erased table of a record type, and a slot over a whole record.
template <class R>
const RecordType& RecordTypeOf() {
  return fields_detail::RecordTypeOf<R>();
}
template <class R>
Slot RecordSlot(R& r) {
  return fields_detail::MakeSlot<R>(&r);
}

}  // namespace utils
