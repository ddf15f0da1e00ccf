#pragma once

// Uses a decoded Hprose value the way its callers do: conversions, lookups,
// the log rendering and writing it again. Nothing is asserted beyond "does
// not crash, does not leak, no undefined behaviour".

#include <string>

#include "hprose/value.h"
#include "hprose/writer.h"

namespace fuzz {

inline void UseList(const hprose::List& list);

inline void UseValue(const hprose::Value& v, int depth = 0) {
  (void)v.ToInt64();
  (void)v.ToUint64();
  (void)v.ToDouble();
  (void)v.ToText();
  (void)v.ToBool();
  (void)v.Find("id");
  (void)v.Find(int64_t{1});
  (void)v.DebugString();
  (void)(v == v);
  if (depth == 0) (void)hprose::Encode(v);
  if (depth > 8) return;  // the rendering above walked the whole value already
  switch (v.kind()) {
    case hprose::Value::Kind::kList:
      for (const auto& e : v.AsList()) UseValue(e, depth + 1);
      break;
    case hprose::Value::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) {
        UseValue(k, depth + 1);
        UseValue(e, depth + 1);
      }
      break;
    default:
      break;
  }
}

inline void UseList(const hprose::List& list) {
  for (const auto& v : list) UseValue(v);
}

}  // namespace fuzz
