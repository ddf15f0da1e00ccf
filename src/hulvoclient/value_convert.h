#pragma once

// Conversions between the C++ types of the operation table and Hprose values:
// arguments into values (trailing arguments spread), reply values into typed
// results by the format's reading rules.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hprose/value.h"
#include "utils/fields.h"
#include "utils/status.h"

namespace hulvoclient {

// A byte string (travels as Hprose bytes, not as text).
using ByteString = std::vector<uint8_t>;

// Trailing arguments: any number after the fixed ones, each sent as an
// argument of its own.
template <class T>
struct Trailing : std::vector<T> {
  using std::vector<T>::vector;
  Trailing() = default;
  Trailing(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit by design
};

// Fills a record with a field table from an Hprose object or map: a member is
// found by its "json" key or its field name, in any letter case.
utils::Status FillRecordFromValue(const hprose::Value& v, const utils::Slot& record);

namespace convert_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsTrailing : std::false_type {};
template <class T>
struct IsTrailing<Trailing<T>> : std::true_type {};

utils::Status KindError(const hprose::Value& v, const char* want);

}  // namespace convert_detail

// ------------------------------------------------------------ C++ -> Value

template <class T>
hprose::Value ToValue(const T& v) {
  using namespace convert_detail;
  if constexpr (std::is_same_v<T, hprose::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, ByteString>) {
    return hprose::Value::FromBytes(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
    return hprose::Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return hprose::Value(v);
  } else if constexpr (IsVector<T>::value) {
    hprose::List items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(ToValue(e));
    return hprose::Value(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    hprose::Map pairs;
    pairs.reserve(v.size());
    for (const auto& [k, e] : v) pairs.emplace_back(ToValue(k), ToValue(e));
    return hprose::Value(std::move(pairs));
  } else {
    static_assert(sizeof(T) == 0, "no Hprose form for this argument type");
  }
}

// Appends one argument; trailing arguments each become one argument.
template <class T>
void AppendArg(hprose::List& args, const T& v) {
  if constexpr (convert_detail::IsTrailing<T>::value) {
    for (const auto& e : v) args.push_back(ToValue(e));
  } else {
    args.push_back(ToValue(v));
  }
}

// ------------------------------------------------------------ Value -> C++

template <class T>
utils::Status FromValue(const hprose::Value& v, T* out) {
  using namespace convert_detail;
  using K = hprose::Value::Kind;
  if constexpr (std::is_same_v<T, hprose::Value>) {
    *out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = v.ToBool();
    if (!r.ok()) return r.status();
    *out = *r;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = v.ToInt64();
    if (!r.ok()) return r.status();
    if (*r < std::numeric_limits<T>::min() || *r > std::numeric_limits<T>::max())
      return utils::Status::Internal("integer " + std::to_string(*r) + " out of range");
    *out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto r = v.ToUint64();
    if (!r.ok()) return r.status();
    if (*r > std::numeric_limits<T>::max()) return utils::Status::Internal("integer " + std::to_string(*r) + " out of range");
    *out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    auto r = v.ToDouble();
    if (!r.ok()) return r.status();
    *out = *r;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = v.ToText();
    if (!r.ok()) return r.status();
    *out = std::move(r).value();
    return {};
  } else if constexpr (std::is_same_v<T, ByteString>) {
    if (v.IsNull() || v.IsEmpty()) {
      out->clear();
      return {};
    }
    const std::string* b = v.kind() == K::kBytes ? &v.AsBytes() : v.kind() == K::kString ? &v.AsString() : nullptr;
    if (b == nullptr) return KindError(v, "bytes");
    out->assign(b->begin(), b->end());
    return {};
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    int64_t n = 0;
    utils::Status st = FromValue(v, &n);
    *out = std::chrono::nanoseconds(n);
    return st;
  } else if constexpr (IsVector<T>::value) {
    out->clear();
    if (v.IsNull() || v.IsEmpty()) return {};
    if (v.kind() != K::kList) return KindError(v, "list");
    out->resize(v.AsList().size());
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      utils::Status st = FromValue(v.AsList()[i], &(*out)[i]);
      if (!st.ok()) return st;
    }
    return {};
  } else if constexpr (IsMap<T>::value) {
    out->clear();
    if (v.IsNull() || v.IsEmpty()) return {};
    if (v.kind() == K::kObject) {
      const hprose::Object& o = v.AsObject();
      for (size_t i = 0; i < o.fields().size() && i < o.values.size(); ++i) {
        typename T::key_type key{};
        typename T::mapped_type value{};
        utils::Status st = FromValue(hprose::Value(o.fields()[i]), &key);
        if (st.ok()) st = FromValue(o.values[i], &value);
        if (!st.ok()) return st;
        (*out)[std::move(key)] = std::move(value);
      }
      return {};
    }
    if (v.kind() != K::kMap) return KindError(v, "map");
    for (const auto& [kv, ev] : v.AsMap()) {
      typename T::key_type key{};
      typename T::mapped_type value{};
      utils::Status st = FromValue(kv, &key);
      if (st.ok()) st = FromValue(ev, &value);
      if (!st.ok()) return st;
      (*out)[std::move(key)] = std::move(value);
    }
    return {};
  } else if constexpr (utils::HasFieldTable<T>) {
    return FillRecordFromValue(v, utils::RecordSlot(*out));
  } else {
    static_assert(sizeof(T) == 0, "no conversion from an Hprose value to this type");
  }
}

// ------------------------------------------------------ reply -> results

namespace convert_detail {

template <class T>
struct EndsWithStatus : std::false_type {};
template <>
struct EndsWithStatus<utils::Status> : std::true_type {};
template <class... A>
struct EndsWithStatus<std::tuple<A...>>
    : std::bool_constant<sizeof...(A) != 0 &&
                         std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, utils::Status>> {};

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

// Converts a reply holding `count` results (0: dropped, 1: the value itself,
// more: a list of them) into the elements [0, count) of `out`.
template <size_t N, class Tuple, size_t... I>
utils::Status FillResults(const hprose::Value& reply, Tuple& out, std::index_sequence<I...>) {
  if constexpr (N == 0) {
    return {};
  } else if constexpr (N == 1) {
    return FromValue(reply, &std::get<0>(out));
  } else {
    if (reply.kind() != hprose::Value::Kind::kList) return KindError(reply, "list of results");
    const hprose::List& items = reply.AsList();
    utils::Status st;
    ((st = st.ok() && I < items.size() ? FromValue(items[I], &std::get<I>(out)) : st), ...);
    return st;
  }
}

}  // namespace convert_detail

// Turns the outcome of one remote call into the results of type R. R is
// void, one type, or a tuple; when R is utils::Status or a tuple ending in
// one, that last element receives the call's failure (and the other results
// stay empty); otherwise a failure is handed back in *failure for the caller
// to raise.
template <class R>
R TakeResults(const utils::Result<hprose::Value>& reply, utils::Status* failure) {
  using namespace convert_detail;
  if constexpr (std::is_void_v<R>) {
    *failure = reply.status();
  } else if constexpr (std::is_same_v<R, utils::Status>) {
    return reply.status();
  } else if constexpr (IsTuple<R>::value && EndsWithStatus<R>::value) {
    constexpr size_t n = std::tuple_size_v<R> - 1;
    R out{};
    if (!reply.ok()) {
      std::get<n>(out) = reply.status();
      return out;
    }
    utils::Status st = FillResults<n>(*reply, out, std::make_index_sequence<n>());
    if (!st.ok()) {
      out = R{};
      std::get<n>(out) = st;
    }
    return out;
  } else if constexpr (IsTuple<R>::value) {
    R out{};
    if (!reply.ok()) {
      *failure = reply.status();
      return out;
    }
    *failure = FillResults<std::tuple_size_v<R>>(*reply, out, std::make_index_sequence<std::tuple_size_v<R>>());
    return out;
  } else {
    std::tuple<R> out{};
    if (!reply.ok()) {
      *failure = reply.status();
      return R{};
    }
    *failure = FromValue(*reply, &std::get<0>(out));
    return std::get<0>(std::move(out));
  }
}

}  // namespace hulvoclient
