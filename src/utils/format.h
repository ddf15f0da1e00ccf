#pragma once

// Printf-style filling of the service's message templates and the default value
// rendering ("%v") shared by every package.
//
// Verbs: "%s" text (a Status prints its message, a byte list prints as text),
// "%d" decimal integer, "%v" default rendering, "%%" a percent sign. Anything
// else after "%" is copied as it stands.
//
// Default rendering: integers in decimal, booleans true/false, floating point as
// the shortest text that reads back the same (exponent form below 1e-4 and from
// 1e6 on, "1e+06"), text as is, a byte list as "[1 2 3]", a list as "[a b c]", a map as
// "map[k:v k2:v2]" in ascending key order, a record as "{f1 f2}" ("&{...}" when
// given by pointer), null / empty optional / ok Status as "<nil>". A record takes
// part by offering `auto FieldValues() const` returning a std::tuple of
// references (std::tie(a, b, c)) in field order.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/status.h"

namespace utils {

using Bytes = std::vector<uint8_t>;

void AppendFloat(std::string& out, double v);
void AppendJson(std::string& out, const nlohmann::json& v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

namespace format_detail {

template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapLike<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMapLike<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class T>
concept HasFieldValues = requires(const T& t) { t.FieldValues(); };

template <class T>
concept Iterable = requires(const T& t) {
  t.begin();
  t.end();
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

}  // namespace format_detail

template <class T>
void AppendValue(std::string& out, const T& v);

template <class Tuple>
void AppendTupleFields(std::string& out, const Tuple& t) {
  out.push_back('{');
  std::apply(
      [&out](const auto&... fields) {
        bool first = true;
        ((out.append(first ? "" : " "), AppendValue(out, fields), first = false), ...);
      },
      t);
  out.push_back('}');
}

template <class T>
void AppendValue(std::string& out, const T& v) {
  using namespace format_detail;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
    out.append("<nil>");
  } else if constexpr (std::is_same_v<U, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    out.push_back(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, v);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, v);
  } else if constexpr (std::is_enum_v<U>) {
    AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, Status>) {
    out.append(v.ok() ? std::string_view("<nil>") : std::string_view(v.message()));
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    AppendJson(out, v);
  } else if constexpr (TextLike<U>) {
    out.append(std::string_view(v));
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out.append("<nil>");
    }
  } else if constexpr (IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    if (!v) {
      out.append("<nil>");
    } else {
      using Pointee = std::remove_cvref_t<decltype(*v)>;
      if constexpr (HasFieldValues<Pointee> || IsTuple<Pointee>::value) out.push_back('&');
      AppendValue(out, *v);
    }
  } else if constexpr (HasFieldValues<U>) {
    AppendTupleFields(out, v.FieldValues());
  } else if constexpr (IsTuple<U>::value) {
    AppendTupleFields(out, v);
  } else if constexpr (IsMapLike<U>::value) {
    // Ascending key order, also for unordered maps.
    std::vector<const typename U::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    if constexpr (!std::is_same_v<U, std::map<typename U::key_type, typename U::mapped_type>>) {
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out.append("map[");
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, e->first);
      out.push_back(':');
      AppendValue(out, e->second);
    }
    out.push_back(']');
  } else if constexpr (Iterable<U>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, e);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(U) == 0, "no default rendering for this type");
  }
}

// "%s": text as is, a Status as its message, a byte list as its bytes taken as
// text; anything else in its default rendering.
template <class T>
void AppendText(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Bytes>) {
    out.append(reinterpret_cast<const char*>(v.data()), v.size());
  } else {
    AppendValue(out, v);
  }
}

template <class T>
std::string ToValueText(const T& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

namespace format_detail {

// One template argument, type-erased so that the template walk is not
// instantiated per argument list.
struct Arg {
  const void* value;
  void (*text)(std::string&, const void*);   // %s and %d
  void (*deflt)(std::string&, const void*);  // %v
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& o, const void* p) { AppendText(o, *static_cast<const T*>(p)); },
             [](std::string& o, const void* p) { AppendValue(o, *static_cast<const T*>(p)); }};
}

void FormatInto(std::string& out, std::string_view tmpl, const Arg* args, size_t n);

}  // namespace format_detail

template <class... A>
void AppendSprintf(std::string& out, std::string_view tmpl, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    format_detail::FormatInto(out, tmpl, nullptr, 0);
  } else {
    const format_detail::Arg list[] = {format_detail::MakeArg(args)...};
    format_detail::FormatInto(out, tmpl, list, sizeof...(A));
  }
}

template <class... A>
std::string Sprintf(std::string_view tmpl, const A&... args) {
  std::string out;
  AppendSprintf(out, tmpl, args...);
  return out;
}

}  // namespace utils
