/*
 * Plain records that hold a geolocation answer: a code and message around a nested set of details,
 * each record describing its own members to the JSON decoder.
 */
#pragma once

// IP geolocation as the account service's IPInfoJSON operation returns it.

#include <cstdint>
#include <string>

#include "utils/fields.h"

namespace hulvoclient {

// Coordinates are text too: a latitude sent as 31.2 instead of "31.2" is a mismatch and leaves the
// member unchanged.
struct IPInfoDetail {
  std::string CountryName;
  std::string RegionName;
  std::string CityName;
  std::string OwnerDomain;
  std::string IspDomain;
  std::string Latitude;
  std::string Longitude;
  std::string Timezone;
  std::string UtcOffset;
  std::string ChinaAdminCode;
  std::string IddCode;
  std::string CountryCode;
  std::string ContinentCode;
  std::string IDC;
  std::string BaseStation;
  std::string CountryCode3;
  std::string EuropeanUnion;
  std::string CurrencyCode;
  std::string CurrencyName;
  std::string Anycast;

  static const utils::FieldTable<IPInfoDetail>& Fields();  // tag "json"
};

struct IPInfo {
  int64_t Code = 0;
  std::string Msg;
  IPInfoDetail Info;

  static const utils::FieldTable<IPInfo>& Fields();  // tag "json"
};

}  // namespace hulvoclient
