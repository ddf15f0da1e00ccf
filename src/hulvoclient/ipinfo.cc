/*
 * Builds the tables that let one generic decoder fill the geolocation records without knowing
 * their types. Each entry ties a member name and member pointer to the JSON key the decoder
 * searches for. The outer table has an entry for a member that is itself a record, so decoding
 * descends from the answer into its details.
 */
#include "hulvoclient/ipinfo.h"

#include "hulvoclient/json_field.h"

namespace hulvoclient {

// A member without an entry here is never filled: its key counts as unknown and is skipped without
// an error.
const utils::FieldTable<IPInfoDetail>& IPInfoDetail::Fields() {
  using D = IPInfoDetail;
  static const utils::FieldTable<D> table{
      "IPInfoDetail",
      {
          JsonField("CountryName", &D::CountryName, "country_name"),
          JsonField("RegionName", &D::RegionName, "region_name"),
          JsonField("CityName", &D::CityName, "city_name"),
          JsonField("OwnerDomain", &D::OwnerDomain, "owner_domain"),
          JsonField("IspDomain", &D::IspDomain, "isp_domain"),
          JsonField("Latitude", &D::Latitude, "latitude"),
          JsonField("Longitude", &D::Longitude, "longitude"),
          JsonField("Timezone", &D::Timezone, "timezone"),
          JsonField("UtcOffset", &D::UtcOffset, "utc_offset"),
          JsonField("ChinaAdminCode", &D::ChinaAdminCode, "china_admin_code"),
          JsonField("IddCode", &D::IddCode, "idd_code"),
          JsonField("CountryCode", &D::CountryCode, "country_code"),
          JsonField("ContinentCode", &D::ContinentCode, "continent_code"),
          JsonField("IDC", &D::IDC, "idc"),
          JsonField("BaseStation", &D::BaseStation, "base_station"),
          JsonField("CountryCode3", &D::CountryCode3, "country_code3"),
          JsonField("EuropeanUnion", &D::EuropeanUnion, "european_union"),
          JsonField("CurrencyCode", &D::CurrencyCode, "currency_code"),
          JsonField("CurrencyName", &D::CurrencyName, "currency_name"),
          JsonField("Anycast", &D::Anycast, "anycast"),
      }};
  return table;
}

const utils::FieldTable<IPInfo>& IPInfo::Fields() {
  // With {"info":{"city_name":"X"}}, "info" matches entry 2 here, then "city_name" matches entry 2
  // of the IPInfoDetail table, and "X" lands in Info.CityName.
  static const utils::FieldTable<IPInfo> table{
      "IPInfo",
      {
          JsonField("Code", &IPInfo::Code, "code"),
          JsonField("Msg", &IPInfo::Msg, "msg"),
          JsonField("Info", &IPInfo::Info, "info"),
      }};
  return table;
}

}  // namespace hulvoclient
