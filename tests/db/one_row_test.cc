// A result row against a map given the same columns: the same lookups, texts
// and name order, whichever way the row was built.

#include "db/one_row.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace db {
namespace {

using namespace std::string_literals;
using Map = std::map<std::string, std::string, std::less<>>;

void ExpectSame(const OneRow& row, const Map& want, const std::vector<std::string>& names) {
  ASSERT_EQ(row.size(), want.size());
  ASSERT_EQ(row.empty(), want.empty());
  ASSERT_EQ(row.map(), want);
  std::vector<std::pair<std::string, std::string>> walked;
  for (const auto& [name, text] : row) walked.emplace_back(name, text);
  ASSERT_EQ(walked, (std::vector<std::pair<std::string, std::string>>(want.begin(), want.end())));
  for (const std::string& n : names) {
    auto it = want.find(n);
    ASSERT_EQ(row.Exist(n), it != want.end()) << n;
    ASSERT_EQ(row.Get(n), it == want.end() ? "" : it->second) << n;
    ASSERT_EQ(row.GetInt64(n), utils::Atoi64(it == want.end() ? "" : it->second)) << n;
  }
}

TEST(OneRowTest, SameAsAMap) {
  const std::vector<std::string> names = {"", "a", "ab", "b", "id", "lastlogintime", "\x80x", "Z", "a\0b"s,
                                          std::string(300, 'n')};
  const std::vector<std::string> texts = {"", "0", "42", "-7", "12abc", "2024-05-01 12:00:00",
                                          std::string(1000, 't'), "nul\0inside"s, "\xff\xfe"};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    OneRow row;
    Map want;
    for (int step = 0; step < 20; ++step) {
      const std::string& n = names[rng() % names.size()];
      const std::string& t = texts[rng() % texts.size()];
      row.Set(n, t);
      want[n] = t;
      ExpectSame(row, want, names);
    }
    // Built in one piece from the same columns: the same row.
    OneRow built;
    size_t bytes = 0;
    for (const auto& [n, t] : want) bytes += OneRow::RecordSize(n, t);
    built.Reserve(bytes);
    for (const auto& [n, t] : want) built.Append(n, t);
    ExpectSame(built, want, names);
    // A copy is the same row, and on its own.
    OneRow copy = built;
    copy.Set("copy only", "1");
    ExpectSame(built, want, names);
  }
  // A text taken from the row itself can be set again.
  OneRow self;
  self.Set("a", "first");
  self.Set("b", self.Text("a"));
  self.Set("a", self.Text("b"));
  EXPECT_EQ(self.Get("a"), "first");
  EXPECT_EQ(self.Get("b"), "first");
  EXPECT_TRUE(OneRow().map().empty());
  EXPECT_EQ(OneRow().Get("x"), "");
}

}  // namespace
}  // namespace db
