#pragma once

// What user synchronisation derives from a user's records without calling
// anyone: sex and age from a resident identity number, and the share
// statistics decoded from their users.share text.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "utils/status.h"

namespace app {

// Share statistics of a user: the JSON object of users.share `data`.
struct userShareData {
  int64_t LoginDays = 0;        // ld
  int64_t FissionUsers = 0;     // fu
  int64_t ShareToTimeline = 0;  // stt
  int64_t ShareToGroup = 0;     // stg
  int64_t AD = 0;               // ad

  auto FieldValues() const { return std::tie(LoginDays, FissionUsers, ShareToTimeline, ShareToGroup, AD); }
  friend bool operator==(const userShareData&, const userShareData&) = default;
};

// Decodes `text` by the standard rules: member names match without regard to
// letter case, a member that is absent or null stays 0, a member that is not
// an integer of 64 signed bits fails, other members are ignored, and a text
// of null decodes to all zeros. Empty text is not JSON and fails.
utils::Status decodeUserShareData(std::string_view text, userShareData* out);

struct IDCardInfo {
  int8_t sex = -1;
  int64_t age = 0;
};

// Sex and age from an 18-character identity number: the age is `year` minus
// the birth year (characters 7 to 10), birthdays not considered; the sex is
// the 17th character modulo 2 (1 odd, 0 even). Any other length gives sex -1
// and age 0.
IDCardInfo idCardInfoInYear(std::string_view idcard, int64_t year);

// The same relative to the current calendar year (local time).
std::tuple<int8_t, int64_t> getInfoByIDCard(std::string_view idcard);

// The current calendar year in local time.
int64_t currentYear();

}  // namespace app
