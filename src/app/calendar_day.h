#pragma once

// Producers write times as texts whose first ten characters are the calendar
// date (2021-03-02 08:00:00). Days are compared on those characters only; no
// time text is parsed.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/convert.h"

namespace app {

// The first ten characters of a time text (the whole text when shorter).
inline std::string calendarDay(std::string_view time) { return utils::Substr(time, 0, 10); }

// The same as a view of `time` when its first ten bytes (or all, when
// shorter) are ASCII, each of which is one character: the usual time text,
// taken without decoding it. False otherwise.
inline bool asciiCalendarDay(std::string_view time, std::string_view* day) {
  const size_t n = time.size() < 10 ? time.size() : 10;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(time[i]) >= 0x80) return false;
  }
  *day = time.substr(0, n);
  return true;
}

// Whether two time texts fall on the same calendar day; two empty texts do.
inline bool sameDay(std::string_view a, std::string_view b) {
  // The usual pair, at least ten bytes each: when the first ten bytes of
  // both are ASCII they are the days, compared a word at a time.
  if (a.size() >= 10 && b.size() >= 10) {
    uint64_t a8, b8;
    uint16_t a2, b2;
    std::memcpy(&a8, a.data(), 8);
    std::memcpy(&b8, b.data(), 8);
    std::memcpy(&a2, a.data() + 8, 2);
    std::memcpy(&b2, b.data() + 8, 2);
    if (((a8 | b8) & 0x8080808080808080ull) == 0 && ((a2 | b2) & 0x8080u) == 0) return a8 == b8 && a2 == b2;
  }
  std::string_view da, db;
  if (asciiCalendarDay(a, &da) && asciiCalendarDay(b, &db)) return da == db;
  return calendarDay(a) == calendarDay(b);
}

}  // namespace app
