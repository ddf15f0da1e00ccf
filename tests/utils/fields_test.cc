/*
 * Builds an Outer record holding an Inner behind a shared pointer, then fills both through
 * type-erased slots and reads the plain members to prove the writes landed. Control goes from the
 * root slot to the pointer slot, which must create its Inner before the fields in it can be
 * addressed. Field numbers are positions in the tables, so the order of the entries is part of
 * what the test relies on.
 */
#include "utils/fields.h"

#include <gtest/gtest.h>

#include "utils/format.h"

namespace {

struct Inner {
  std::string Host;
  int8_t Level = 0;
  uint16_t Port = 0;
  std::vector<std::string> Tags;
  static const utils::FieldTable<Inner>& Fields() {
    static const utils::FieldTable<Inner> table{
        "inner",
        {utils::Field("Host", &Inner::Host, {{"yaml", "host"}}), utils::Field("Level", &Inner::Level, {{"yaml", "level"}}),
         utils::Field("Port", &Inner::Port, {{"yaml", "port"}, {"json", "p"}}),
         utils::Field("Tags", &Inner::Tags, {{"yaml", "tags"}})}};
    return table;
  }
};

struct Outer {
  std::shared_ptr<Inner> Section;
  std::map<std::string, int> Counts;
  static const utils::FieldTable<Outer>& Fields() {
    static const utils::FieldTable<Outer> table{
        utils::Field("Section", &Outer::Section, {{"yaml", "section"}}),
        utils::Field("Counts", &Outer::Counts, {{"yaml", "counts"}})};
    return table;
  }
};

TEST(FieldsTest, WalksNestedRecordsThroughSlots) {
  Outer o;
  utils::Slot root = utils::RecordSlot(o);
  ASSERT_EQ(root.kind, utils::Slot::Kind::kRecord);
  utils::Slot section = root.FieldSlot(0);
  ASSERT_EQ(section.kind, utils::Slot::Kind::kOptionalRecord);
  EXPECT_EQ(section.type_name, "*inner");
  EXPECT_EQ(section.get(section.ptr), nullptr) << "absent until made present";
  // Creates the Inner that o.Section then holds and yields its address; the slot calls below need
  // that address, since the section slot itself describes the pointer.
  void* inner = section.make_present(section.ptr);
  ASSERT_NE(o.Section, nullptr);
  section.record->slot(inner, 0).text() = "db";
  EXPECT_TRUE(section.record->slot(inner, 1).SetInt(-1));
  // An int8_t ends at 127, so 200 is refused; the later check for -1 shows that a refused write
  // leaves the earlier value alone.
  EXPECT_FALSE(section.record->slot(inner, 1).SetInt(200)) << "int8 range";
  EXPECT_FALSE(section.record->slot(inner, 2).SetInt(-1)) << "unsigned";
  EXPECT_TRUE(section.record->slot(inner, 2).SetUint(3306));
  utils::Slot tags = section.record->slot(inner, 3);
  EXPECT_EQ(tags.type_name, "[]string");
  tags.list_append(tags.ptr).text() = "a";
  utils::Slot counts = root.FieldSlot(1);
  counts.map_insert(counts.ptr, "k").SetInt(4);

  EXPECT_EQ(o.Section->Host, "db");
  EXPECT_EQ(o.Section->Level, -1);
  EXPECT_EQ(o.Section->Port, 3306);
  EXPECT_EQ(o.Section->Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(o.Counts["k"], 4);
  EXPECT_EQ(Inner::Fields().FindByTag("json", "p"), 2);
  EXPECT_EQ(Inner::Fields().FindByTag("yaml", "nope"), -1);
  EXPECT_EQ(Inner::Fields().info(2).Tag("yaml"), "port");
}

}  // namespace
