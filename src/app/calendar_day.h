#pragma once

// Producers write times as texts whose first ten characters are the calendar
// date (2021-03-02 08:00:00). Days are compared on those characters only; no
// time text is parsed.

#include <string>
#include <string_view>

#include "utils/convert.h"

namespace app {

// The first ten characters of a time text (the whole text when shorter).
inline std::string calendarDay(std::string_view time) { return utils::Substr(time, 0, 10); }

// Whether two time texts fall on the same calendar day; two empty texts do.
inline bool sameDay(std::string_view a, std::string_view b) { return calendarDay(a) == calendarDay(b); }

}  // namespace app
