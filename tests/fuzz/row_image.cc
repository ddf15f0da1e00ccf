// A promotion message's columns, which a producer names and fills at will,
// applied to the row image: to a row of the table's defaults as an update
// and twice over, and to no row as an insert. Whatever the values, the image
// either knows the row it holds or says it does not.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/fold.h"

namespace {

void Check(const app::fold::UserImage& img, const app::fold::UserImage::Applied& a) {
  if (a.exact != img.known()) std::abort();
  if (!a.exact && a.why.empty()) std::abort();
  if (a.exact && img.exists() && img.Values().size() != app::fold::kUserColumnCount) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::fold::UserImage;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  app::fold::PromotionPlan plan = app::fold::PlanPromotion(value);
  if (plan.write == app::fold::PromotionPlan::Write::kNone) return 0;

  UserImage row;
  db::SBValues id;
  id.Add("id", plan.user_id);
  Check(row, row.InsertIgnore(id));
  for (int i = 0; i < 2; ++i) Check(row, row.Update(plan.vals));

  UserImage none;
  db::SBValues insert = plan.vals;
  insert.Add("id", plan.user_id);
  Check(none, none.InsertIgnore(insert));
  Check(none, none.InsertIgnore(insert));
  return 0;
}
