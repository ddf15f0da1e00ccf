#include "hulvoclient/ipinfo.h"

namespace hulvoclient {

namespace {
template <class R, class M>
utils::FieldEntry<R> J(std::string name, M R::*member, std::string key) {
  return utils::Field(std::move(name), member, {{"json", std::move(key)}});
}
}  // namespace

const utils::FieldTable<IPInfoDetail>& IPInfoDetail::Fields() {
  using D = IPInfoDetail;
  static const utils::FieldTable<D> table{
      "IPInfoDetail",
      {
          J("CountryName", &D::CountryName, "country_name"),
          J("RegionName", &D::RegionName, "region_name"),
          J("CityName", &D::CityName, "city_name"),
          J("OwnerDomain", &D::OwnerDomain, "owner_domain"),
          J("IspDomain", &D::IspDomain, "isp_domain"),
          J("Latitude", &D::Latitude, "latitude"),
          J("Longitude", &D::Longitude, "longitude"),
          J("Timezone", &D::Timezone, "timezone"),
          J("UtcOffset", &D::UtcOffset, "utc_offset"),
          J("ChinaAdminCode", &D::ChinaAdminCode, "china_admin_code"),
          J("IddCode", &D::IddCode, "idd_code"),
          J("CountryCode", &D::CountryCode, "country_code"),
          J("ContinentCode", &D::ContinentCode, "continent_code"),
          J("IDC", &D::IDC, "idc"),
          J("BaseStation", &D::BaseStation, "base_station"),
          J("CountryCode3", &D::CountryCode3, "country_code3"),
          J("EuropeanUnion", &D::EuropeanUnion, "european_union"),
          J("CurrencyCode", &D::CurrencyCode, "currency_code"),
          J("CurrencyName", &D::CurrencyName, "currency_name"),
          J("Anycast", &D::Anycast, "anycast"),
      }};
  return table;
}

const utils::FieldTable<IPInfo>& IPInfo::Fields() {
  static const utils::FieldTable<IPInfo> table{
      "IPInfo",
      {
          J("Code", &IPInfo::Code, "code"),
          J("Msg", &IPInfo::Msg, "msg"),
          J("Info", &IPInfo::Info, "info"),
      }};
  return table;
}

}  // namespace hulvoclient
