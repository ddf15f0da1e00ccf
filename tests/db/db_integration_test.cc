// The handle and the statement builder against a private MariaDB server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "db/cache.h"
#include "db/database.h"
#include "db/sql_builder.h"
#include "mariadb_server.h"
#include "utils/fields.h"

namespace db {
namespace {

// Runs the database handle and the SQL builder against a live MariaDB server and compares what
// comes back with exact values. The suite opens one handle on the dbtest database and registers it
// with SetObj, so builder chains that name no DB() run on it. Tests that need their own session
// settings or pool limits open a second handle or pool beside it. Tables are dropped and recreated
// through Table() before a test fills them, so leftover rows cannot change a count. Failures come
// back as values, in SBResult or a status, and the checks read code and text from there.
class DbTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. A failed assertion returns early and leaves h_
  // null, which SetUp then turns into a failure of the test at hand.
  static void SetUpTestSuite() {
    srv_ = testdb::Shared();
    ASSERT_NE(srv_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(srv_->CreateDatabase("dbtest").ok());
    auto h = OpenMySQL(srv_->Settings("dbtest", 4, 8));
    ASSERT_TRUE(h.ok()) << h.status().message();
    h_ = *h;
    SetObj(h_);
  }

  // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
  // handle.
  void SetUp() override { ASSERT_NE(h_, nullptr); }

  // Both strings are pasted into the SQL text as they are, so pass literals only. A failed
  // assertion in here returns from this helper, not from the test that called it.
  static void Table(const std::string& name, const std::string& columns) {
    ASSERT_TRUE(h_->Exec("DROP TABLE IF EXISTS " + name).ok());
    auto r = h_->Exec("CREATE TABLE " + name + " (" + columns + ")");
    ASSERT_TRUE(r.ok()) << r.status().message();
  }

  // A plain pointer to the server obtained from testdb::Shared(); the fixture never deletes it.
  static testdb::MariaDB* srv_;
  static std::shared_ptr<Database> h_;
};

testdb::MariaDB* DbTest::srv_ = nullptr;
std::shared_ptr<Database> DbTest::h_;

TEST_F(DbTest, InsertUpdateAndRowsAffected) {
  Table("users", "id BIGINT UNSIGNED PRIMARY KEY, a BIGINT, name VARCHAR(50)");
  SBResult r = Insert(true).Table("users").AddValue("id", uint32_t{7}).AddValue("a", 1).Exec();
  ASSERT_TRUE(r.Success) << r.Err.message();
  // A plain insert leaves Affected at 0 even though the row is new. The upserts in
  // LastInsertIdAndInsertOrUpdate do report a count.
  EXPECT_EQ(r.Affected, 0);
  // Columns come out sorted by name, not in the order they were added: id was added first, yet a
  // leads. The arguments have to follow the same order.
  EXPECT_EQ(r.Sql, "INSERT IGNORE INTO users (`a`,`id`) VALUES (?,?)");

  // INSERT IGNORE of an existing key: success, row unchanged.
  r = Insert(true).Table("users").AddValue("id", uint32_t{7}).AddValue("a", 99).Exec();
  EXPECT_TRUE(r.Success) << r.Err.message();
  EXPECT_EQ(h_->SelectOne("SELECT a FROM users WHERE id=7")->Get("a"), "1");

  // The steps build on each other, so their order matters: a goes 1, 5, 5, 7, 7, and the last step
  // misses the row. Affected counts rows whose content changed, not rows the condition matched.
  struct Step {
    SBValues vals;
    uint64_t id;
    int64_t affected;
  } steps[] = {
      {{{"a", 5}}, 7, 1},                     // changes the row
      {{{"a", 5}}, 7, 0},                     // writes what the row holds: changed nothing
      {{{"a", IncVal{2, ""}}}, 7, 1},         // a = a + 2
      {{{"a", IncVal{0, ""}}}, 7, 0},         // a = a + 0
      {{{"a", 1}}, 8, 0},                     // no such row
  };
  for (auto& s : steps) {
    // The builder supplies the arguments of the SET part itself; Exec receives just those for the
    // markers in Where.
    r = Update().Table("users").Value(s.vals).Where("id=?").Exec({s.id});
    ASSERT_TRUE(r.Success) << r.Err.message();
    EXPECT_EQ(r.Affected, s.affected) << r.Sql;
  }
  EXPECT_EQ(Select("a").From("users").Where("id=?").QueryOne({7})->GetInt("a"), 7);

  // Base column and negative increment.
  ASSERT_TRUE(h_->Exec("UPDATE users SET name='x' WHERE id=7").ok());
  // With a base column the increment starts from that column instead of the one being set: id = a
  // + (-7), and a is 7 by now, so id becomes 0. The row is looked up by name afterwards because
  // its key has changed.
  r = Update().Table("users").AddValue("id", IncVal{-7, "a"}).Where("id=?").Exec({7});
  ASSERT_TRUE(r.Success) << r.Err.message();
  EXPECT_EQ(Select("id").From("users").Where("name=?").QueryOne({"x"})->Get("id"), "0");

  auto n = h_->Update("UPDATE users SET a=a+1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  // The key is 0 since the update above, so this removes the one row in the table.
  EXPECT_EQ(*h_->Delete("DELETE FROM users WHERE id=?", {0}), 1);
}

TEST_F(DbTest, LastInsertIdAndInsertOrUpdate) {
  Table("auto", "id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(20) UNIQUE, v INT");
  SBResult r = Insert().Table("auto").AddValue("k", "a").AddValue("v", 1).Exec();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(r.LastID, 1);
  // An insert has no earlier value to add to, so the IncVal is written as its plain number, 4.
  r = Insert().Table("auto").AddValue("k", "b").AddValue("v", IncVal{4, ""}).Exec();
  EXPECT_EQ(r.LastID, 2);
  EXPECT_EQ(h_->SelectOne("SELECT v FROM auto WHERE k='b'")->Get("v"), "4");
  // The handle's own Insert returns the generated key, not a row count: this is the third row, so
  // 3.
  EXPECT_EQ(*h_->Insert("INSERT INTO auto (k, v) VALUES (?, ?)", {"c", 3}), 3);

  // AddValue fills the insert half and AddValue2 the half that runs when the key exists, so v goes
  // to both. The duplicate is found through the UNIQUE column k, as id is left to the server.
  auto upsert = [](const char* k, int v) {
    return InsertOrUpdate().Table("auto").AddValue("k", k).AddValue("v", v).AddValue2("v", v).Exec();
  };
  EXPECT_EQ(upsert("d", 1).Affected, 1);  // inserted
  EXPECT_EQ(upsert("d", 2).Affected, 2);  // changed
  EXPECT_EQ(upsert("d", 2).Affected, 0);  // left as it was
}

TEST_F(DbTest, ValuesRoundTrip) {
  Table("vals",
        "id INT PRIMARY KEY, u BIGINT UNSIGNED, i BIGINT, t8 TINYINT, d DOUBLE, f FLOAT, b BOOL, "
        "data BLOB, txt TEXT, n VARCHAR(10)");
  // Quotes, backslashes, comment openers, a question mark, a multi-byte UTF-8 character and
  // control characters in one value. Any step that reads the value as SQL or as a marker would
  // alter it or break the statement.
  const std::string tricky = "O'Brien \\ \\' '' \" ` ? -- ; /* x */ \xe4\xb8\xad\n\r\t";
  // Starts and ends with a zero byte and holds bytes that are not valid UTF-8. Code that measured
  // it as a C string would store nothing.
  const Bytes blob = {0, 1, '\'', '\\', 0x7f, 0x80, 0xff, '"', 0};
  // The integers sit at the ends of their ranges, where a detour through a narrower or differently
  // signed type would show.
  SBResult r = Insert()
                   .Table("vals")
                   .AddValue("id", 1)
                   .AddValue("u", std::numeric_limits<uint64_t>::max())
                   .AddValue("i", std::numeric_limits<int64_t>::min())
                   .AddValue("t8", int8_t{-128})
                   .AddValue("d", 0.1)
                   .AddValue("f", 0.5f)
                   .AddValue("b", true)
                   .AddValue("data", blob)
                   .AddValue("txt", tricky)
                   .AddValue("n", nullptr)
                   .Exec();
  ASSERT_TRUE(r.Success) << r.Err.message();
  auto row = Select("*").From("vals").Where("id=?").QueryOne({1});
  ASSERT_TRUE(row.ok()) << row.status().message();
  // This is 2^64 - 1, beyond the signed 64-bit range; carried through int64_t it would read -1.
  EXPECT_EQ(row->Get("u"), "18446744073709551615");
  EXPECT_EQ(row->Get("i"), "-9223372036854775808");
  EXPECT_EQ(row->Get("t8"), "-128");
  EXPECT_EQ(row->Get("d"), "0.1");
  EXPECT_EQ(row->Get("f"), "0.5");
  // BOOL is a TINYINT in MariaDB, so true reads back as the text 1.
  EXPECT_EQ(row->Get("b"), "1");
  // Built from iterators because the zero bytes would cut short a string made from a char pointer.
  EXPECT_EQ(row->Get("data"), std::string(blob.begin(), blob.end()));
  EXPECT_EQ(row->Get("txt"), tricky);
  // NULL reads as empty text, and the column exists.
  EXPECT_TRUE(row->Exist("n"));
  EXPECT_EQ(row->Get("n"), "");
  EXPECT_FALSE(row->Exist("nope"));

  // The unsigned maximum as a condition argument finds the row.
  EXPECT_EQ(Select("id").From("vals").Where("u=?").QueryOne({std::numeric_limits<uint64_t>::max()})->Get("id"),
            "1");
  EXPECT_EQ(h_->SelectOne("SELECT id FROM vals WHERE txt=?", {tricky})->Get("id"), "1");

  // The full-text mode keeps apostrophes and backslashes too.
  r = Update().Table("vals").AddValue("txt", "it's a \\ test").Where("id=?").FullSql().Exec({1});
  ASSERT_TRUE(r.Success) << r.Err.message();
  EXPECT_EQ(h_->SelectOne("SELECT txt FROM vals WHERE id=1")->Get("txt"), "it's a \\ test");

  // A value the server cannot take is an error of the statement.
  r = Update().Table("vals").AddValue("txt", Unsupported{"[]interface {}", "[1 2]"}).Where("id=1").Exec();
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Err.ok());
  // The insert half of an upsert rejects an IncVal, unlike the plain Insert, which accepts one.
  r = InsertOrUpdate().Table("vals").AddValue("id", IncVal{1, ""}).AddValue2("i", 1).Exec();
  EXPECT_FALSE(r.Success);
}

TEST_F(DbTest, NoBackslashEscapesMode) {
  // One connection, so the session mode applies to the next statements.
  auto h = OpenMySQL(srv_->Settings("dbtest", 1, 1));
  ASSERT_TRUE(h.ok());
  // Table() works on the shared handle, but both handles use the dbtest database, so the new
  // session sees the table.
  Table("nbe", "id INT PRIMARY KEY, txt TEXT");
  // In this mode a backslash is an ordinary character, and a quote inside a literal can only be
  // doubled. An argument escaped with backslashes would end its literal at the quote. The mode
  // changes after the connection was opened, so what was known at connect time is not enough.
  ASSERT_TRUE((*h)->Exec("SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'").ok());
  const std::string text = "a\\' OR 1=1 -- \\";
  auto r = (*h)->Exec("INSERT INTO nbe VALUES (?, ?)", {1, text});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*h)->SelectOne("SELECT txt FROM nbe WHERE id=?", {1})->Get("txt"), text);
  // The server receives '\' here, a complete one-character string in this mode. Under the default
  // rules the backslash would escape the closing quote and the marker after it would count as
  // string text, leaving the argument without a marker.
  EXPECT_EQ((*h)->SelectOne("SELECT '\\' AS q, ? AS v", {"x"})->Get("v"), "x");
}

TEST_F(DbTest, SelectAndRows) {
  Table("s", "id INT PRIMARY KEY, v VARCHAR(10), n INT");
  ASSERT_TRUE(h_->Exec("INSERT INTO s VALUES (1,'a',NULL),(2,'b',20),(3,NULL,30)").ok());
  auto all = h_->Select("SELECT id, v, n FROM s ORDER BY id");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Get("v"), "a");
  EXPECT_TRUE((*all)[2].Exist("v"));
  EXPECT_EQ((*all)[2].Get("v"), "");

  auto none = h_->Select("SELECT id FROM s WHERE id > ?", {100});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // SelectOne treats a missing row as success with an empty row, whereas Scan on a QueryRow
  // reports an error. Callers must ask empty(), since Get and GetInt return "" and 0 just as they
  // could for stored values.
  auto empty = h_->SelectOne("SELECT id FROM s WHERE id > ?", {100});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->Get("id"), "");
  EXPECT_EQ(empty->GetInt("id"), 0);

  // A marker inside a quoted string is text, not a marker.
  EXPECT_EQ(h_->SelectOne("SELECT '?' AS q, ? AS v", {5})->Get("q"), "?");

  // Every row as column name to text, each column of a result once: of a
  // name given twice, the last column's text; the first row of several.
  struct Case {
    // In the second query row 3 comes first and gives n = 30 and v = NULL, both named a; the later
    // one wins, so a is empty. In the third, z and Z stay apart because names are case-sensitive,
    // and z ends as 4.
    std::string sql;
    std::map<std::string, std::string, std::less<>> first;
    size_t rows;
  } cases[] = {
      {"SELECT id, v, n FROM s ORDER BY id", {{"id", "1"}, {"n", ""}, {"v", "a"}}, 3},
      {"SELECT n AS a, v AS a, id AS b FROM s ORDER BY id DESC", {{"a", ""}, {"b", "3"}}, 3},
      {"SELECT 1 AS z, 2 AS Z, 3 AS y, 4 AS z, '' AS ``", {{"", ""}, {"Z", "2"}, {"y", "3"}, {"z", "4"}}, 1},
      {"SELECT *, id AS id2 FROM s WHERE id = 2", {{"id", "2"}, {"id2", "2"}, {"n", "20"}, {"v", "b"}}, 1},
  };
  for (const auto& c : cases) {
    auto all = h_->Select(c.sql);
    ASSERT_TRUE(all.ok()) << c.sql << ": " << all.status().message();
    ASSERT_EQ(all->size(), c.rows) << c.sql;
    EXPECT_EQ((*all)[0].map(), c.first) << c.sql;
    // SelectOne has to agree with the first row of Select for the same text, even when the query
    // yields several rows.
    auto one = h_->SelectOne(c.sql);
    ASSERT_TRUE(one.ok()) << c.sql;
    EXPECT_EQ(one->map(), c.first) << c.sql;
  }
  // Columns beyond the few the order is worked out for on the stack.
  std::string wide = "SELECT ";
  std::map<std::string, std::string, std::less<>> wide_want;
  // 37 and 50 share no factor, so columns 0 to 49 get 50 different names and columns 50 to 79
  // repeat the first 30 in the same order. Columns 0 and 50 are both c0, for example, and the
  // expected value is 50.
  for (int i = 0; i < 80; ++i) {
    const std::string name = "c" + std::to_string((i * 37) % 50);  // names repeat
    wide.append(i == 0 ? "" : ", ").append(std::to_string(i)).append(" AS ").append(name);
    // Assignment overwrites the earlier entry, which gives the same last-column-wins rule the row
    // must follow.
    wide_want[name] = std::to_string(i);
  }
  auto wide_row = h_->SelectOne(wide);
  ASSERT_TRUE(wide_row.ok()) << wide_row.status().message();
  EXPECT_EQ(wide_row->map(), wide_want);

  // Cursor and single row.
  auto rows = Select("id, v").From("s").Order("id").QueryAllRow();
  ASSERT_TRUE(rows.ok());
  int count = 0;
  while (rows->Next()) {
    int64_t id = 0;
    // An optional destination accepts NULL and stays without a value; row 3 has a NULL v. A plain
    // int32_t destination fails on NULL, as shown further down.
    std::optional<std::string> v;
    ASSERT_TRUE(rows->Scan({&id, &v}).ok());
    EXPECT_EQ(id, ++count);
    EXPECT_EQ(v.has_value(), id != 3);
  }
  // Next() returning false does not say whether the rows ran out or reading failed, so Err() has
  // to be asked after the loop.
  EXPECT_TRUE(rows->Err().ok());
  rows->Close();
  EXPECT_EQ(count, 3);

  int32_t n = 0;
  EXPECT_TRUE(Select("n").From("s").Where("id=?").QueryRow({2})->Scan({&n}).ok());
  EXPECT_EQ(n, 20);
  EXPECT_EQ(h_->QueryRow("SELECT n FROM s WHERE id=?", {99}).Scan({&n}).message(),
            "sql: no rows in result set");
  EXPECT_FALSE(h_->QueryRow("SELECT n FROM s WHERE id=?", {1}).Scan({&n}).ok());  // NULL into int
  // One column and two destinations: Scan needs a destination count that matches the result.
  EXPECT_FALSE(Select("n").From("s").Limit(1).QueryRow()->Scan({&n, &n}).ok());
  EXPECT_FALSE(Delete().Table("s").QueryRow().has_value());  // the text cannot be built
  // A cursor left open is closed by its destructor; the pool keeps working.
  { auto open = h_->Query("SELECT id FROM s"); ASSERT_TRUE(open.ok()); ASSERT_TRUE(open->Next()); }
  EXPECT_EQ(h_->SelectOne("SELECT COUNT(*) AS c FROM s")->Get("c"), "3");
}

TEST_F(DbTest, FailuresAreValues) {
  Table("f", "id INT PRIMARY KEY");
  SBResult r = Update().Table("f").AddValue("nope", 1).Where("id=?").Exec({1});
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Err.message().find("Unknown column 'nope'"), std::string::npos) << r.Err.message();
  // The statement text is kept in the result even when execution fails, so a caller can report it.
  EXPECT_EQ(r.Sql, "UPDATE f SET `nope`=? WHERE id=?");
  EXPECT_FALSE(h_->Update("UPDATE f SET nope=1").ok());
  EXPECT_FALSE(h_->Insert("INSERT INTO missing VALUES (1)").ok());
  EXPECT_FALSE(h_->Select("SELEC 1").ok());
  EXPECT_FALSE(h_->SelectOne("SELECT ? AS a", {}).ok());  // marker without argument
  EXPECT_FALSE(Select("nope").From("f").QueryOne().ok());
  // An update with no column to set is rejected by the server.
  r = Update().Table("f").Value(SBValues()).Where("id=1").Exec();
  EXPECT_FALSE(r.Success);
  // The handle still works.
  EXPECT_TRUE(h_->Exec("INSERT INTO f VALUES (?)", {1}).ok());
}

// Every failure carries the kind its caller decides on; the texts stay the
// driver's.
TEST_F(DbTest, FailureKinds) {
  using utils::Code;
  // The limits are there to be broken: abcd is four characters for VARCHAR(3), and 1000 exceeds
  // the TINYINT maximum of 127. These are errors under strict SQL mode; without it the server
  // would adjust the value and only warn.
  Table("k", "id INT PRIMARY KEY, s VARCHAR(3) NOT NULL, t TINYINT");
  ASSERT_TRUE(h_->Exec("INSERT INTO k VALUES (1, 'a', 0)").ok());
  struct Case {
    const char* what;
    utils::Status got;
    Code want;
  };
  // The statements run from top to bottom while this array is initialised, before any check. They
  // rely on the single row (1, 'a', 0), and the failed writes leave it alone. In the last entry
  // Scan({}) names no destination, yet the missing row is what gets reported.
  const Case cases[] = {
      {"unknown column", Update().Table("k").AddValue("nope", 1).Where("id=?").Exec({1}).Err,
       Code::kInvalidArgument},
      {"syntax", h_->Select("SELEC 1").status(), Code::kInvalidArgument},
      {"missing table", h_->Insert("INSERT INTO missing VALUES (1)").status(), Code::kInvalidArgument},
      {"duplicate key", h_->Insert("INSERT INTO k VALUES (1, 'b', 0)").status(), Code::kInvalidArgument},
      {"null", h_->Insert("INSERT INTO k VALUES (2, NULL, 0)").status(), Code::kInvalidArgument},
      {"too long", h_->Insert("INSERT INTO k VALUES (3, 'abcd', 0)").status(), Code::kInvalidArgument},
      {"out of range", h_->Update("UPDATE k SET t=1000 WHERE id=1").status(), Code::kInvalidArgument},
      {"incorrect value", h_->Update("UPDATE k SET t='x' WHERE id=1").status(), Code::kInvalidArgument},
      {"marker without argument", h_->SelectOne("SELECT ? AS a", {}).status(), Code::kInvalidArgument},
      {"builder without condition", Delete().Table("k").Exec().Err, Code::kInvalidArgument},
      {"no row", h_->QueryRow("SELECT id FROM k WHERE id=99").Scan({}), Code::kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code(), c.want) << c.what << ": " << c.got.message();
  }
  // Reads the first entry by position, so the unknown-column case must stay at index 0.
  EXPECT_NE(cases[0].got.message().find("Error 1054 (42S22): Unknown column 'nope'"), std::string::npos)
      << cases[0].got.message();

  // A lock wait that times out is rolled back: Aborted.
  auto other = OpenMySQL(srv_->Settings("dbtest", 1, 1));  // one connection: the session setting holds
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Exec("SET SESSION innodb_lock_wait_timeout=1").ok());
  // A lease pins one connection, which the transaction needs: separate calls on the handle could
  // each take a different session from the pool.
  auto lease = h_->DB->Acquire();
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE((*lease)->Send("START TRANSACTION").ok());
  // Takes the lock on row 1 and keeps it until the ROLLBACK, so the other session's update waits
  // out its one second.
  ASSERT_TRUE((*lease)->Send("UPDATE k SET t=1 WHERE id=1").ok());
  auto waited = (*other)->Update("UPDATE k SET t=2 WHERE id=1");
  EXPECT_EQ(waited.status().code(), Code::kAborted) << waited.status().message();
  // Ends the transaction before the lease gives the connection back; otherwise the next borrower
  // would work inside it with the row still locked.
  ASSERT_TRUE((*lease)->Send("ROLLBACK").ok());

  // Nothing listening, and a closed pool: Unavailable; a bad port: InvalidArgument.
  auto s = srv_->Settings("dbtest");
  s.port = "1";
  // OpenMySQL connects before it returns, so an unreachable server shows up here and not at the
  // first statement.
  EXPECT_EQ(OpenMySQL(s).status().code(), Code::kUnavailable) << OpenMySQL(s).status().message();
  s.port = "http";
  EXPECT_EQ(OpenMySQL(s).status().code(), Code::kInvalidArgument);
  (*other)->Close();
  EXPECT_EQ((*other)->SelectOne("SELECT 1").status().code(), Code::kUnavailable);
  EXPECT_EQ(Update().DB(*other).Table("k").AddValue("t", 1).Where("id=1").Exec().Err.code(), Code::kUnavailable);
}

TEST_F(DbTest, ConnectionErrorHidesThePassword) {
  auto s = srv_->Settings("dbtest");
  // A wrong password makes the server refuse the login, which is the error whose text is checked
  // for a leak.
  s.pass = "Secret-Pa55word";
  auto h = OpenMySQL(s);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.status().message().find("Access denied"), std::string::npos) << h.status().message();
  EXPECT_EQ(h.status().message().find("Secret-Pa55word"), std::string::npos);

  // Fresh settings, so the wrong password does not carry over into the port checks.
  s = srv_->Settings("dbtest");
  s.port = "1";
  EXPECT_FALSE(OpenMySQL(s).ok());
  s.port = "http";
  EXPECT_FALSE(OpenMySQL(s).ok());
}

// Destination record for Query2. The sql tag ties a field to a column, and the fields cover the
// conversions plus the odd cases: two fields for one column, a field without a tag, and a tag
// whose column is absent.
struct Player {
  std::string Shadowed;
  std::string Name;
  int64_t Score = 0;
  int8_t Small = 0;
  bool Active = false;
  double Ratio = 0;
  float Ratio32 = 0;
  Bytes Raw;
  uint32_t Unsigned = 0;
  std::string Untagged;
  int64_t NoColumn = 0;

  // Built on the first call and shared by later ones; initialising a function-local static is
  // thread-safe. Entry order matters: Shadowed and Name both claim the column name, and Name gets
  // it by coming second.
  static const utils::FieldTable<Player>& Fields() {
    static const utils::FieldTable<Player> t{
        utils::Field("Shadowed", &Player::Shadowed, {{"sql", "name"}}),  // the later field wins
        utils::Field("Name", &Player::Name, {{"sql", "name"}}),
        utils::Field("Score", &Player::Score, {{"sql", "score"}}),
        utils::Field("Small", &Player::Small, {{"sql", "small"}}),
        utils::Field("Active", &Player::Active, {{"sql", "active"}}),
        utils::Field("Ratio", &Player::Ratio, {{"sql", "ratio"}}),
        utils::Field("Ratio32", &Player::Ratio32, {{"sql", "ratio32"}}),
        utils::Field("Raw", &Player::Raw, {{"sql", "raw"}}),
        utils::Field("Unsigned", &Player::Unsigned, {{"sql", "u"}}),
        utils::Field("Untagged", &Player::Untagged),
        utils::Field("NoColumn", &Player::NoColumn, {{"sql", "missing"}}),
    };
    return t;
  }
};

TEST_F(DbTest, Query2FillsRecords) {
  // Number and flag columns are partly VARCHAR so that texts such as 12a, x and false reach the
  // conversion code. The column extra has no matching field and is ignored.
  Table("p", "id INT PRIMARY KEY, name VARCHAR(10), score VARCHAR(20), small INT, active VARCHAR(10), "
             "ratio VARCHAR(10), ratio32 FLOAT, raw BLOB, u INT, extra INT");
  ASSERT_TRUE(h_->Exec("INSERT INTO p VALUES "
                       "(1,'ann','42',300,'false','0.5',0.25,'ab',7,1),"
                       "(2,NULL,'12a',-1,'0','x',NULL,NULL,8,2),"
                       "(3,'cy',NULL,NULL,NULL,NULL,NULL,'',9,3)")
                  .ok());
  // Starts with five records so that appending would show, giving eight instead of three.
  std::vector<Player> list(5);
  utils::Status st = h_->Query2("SELECT * FROM p ORDER BY id", &list);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(list.size(), 3u);  // replaced, not extended
  EXPECT_EQ(list[0].Name, "ann");
  EXPECT_EQ(list[0].Score, 42);
  // 300 is 256 + 44, so the low eight bits leave 44.
  EXPECT_EQ(list[0].Small, 44);  // 300 truncated to 8 bits
  EXPECT_FALSE(list[0].Active);  // "false"
  EXPECT_EQ(list[0].Ratio, 0.5);
  EXPECT_EQ(list[0].Ratio32, 0.25f);
  EXPECT_EQ(list[0].Shadowed, "");
  EXPECT_EQ(list[0].Raw, (Bytes{'a', 'b'}));
  EXPECT_EQ(list[0].Unsigned, 0u);  // unsigned fields are never filled
  EXPECT_EQ(list[0].NoColumn, 0);
  EXPECT_EQ(list[1].Name, "");
  EXPECT_EQ(list[1].Score, 0);  // not a number: 0, row still there
  EXPECT_EQ(list[1].Small, -1);
  // Only the text decides: "false" gives false, while "0" gives true.
  EXPECT_TRUE(list[1].Active);  // "0" counts as true
  EXPECT_EQ(list[1].Ratio, 0);
  EXPECT_TRUE(list[1].Raw.empty());
  EXPECT_FALSE(list[2].Active);  // NULL
  EXPECT_EQ(list[2].Score, 0);

  // Filtered with arguments.
  ASSERT_TRUE(h_->Query2("SELECT name FROM p WHERE id=?", &list, {3}).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "cy");

  // Destination errors, and a failed query, leave the list as it was.
  std::vector<Player> kept(2);
  Player one;
  std::vector<int> ints;
  // The destination is checked in steps, each with its own message: a pointer at all, then a
  // pointer to a vector, then elements that have a field table. A null pointer typed as a vector
  // pointer passes the first step and stops at the second.
  EXPECT_EQ(h_->Query2("SELECT 1", kept).message(), "is not pointer");
  EXPECT_EQ(h_->Query2("SELECT 1", nullptr).message(), "is not pointer");
  EXPECT_EQ(h_->Query2("SELECT 1", &one).message(), "is not slice pointer");
  EXPECT_EQ(h_->Query2("SELECT 1", static_cast<std::vector<Player>*>(nullptr)).message(),
            "is not slice pointer");
  EXPECT_EQ(h_->Query2("SELECT 1", &ints).message(), "is not struct slice pointer");
  EXPECT_FALSE(h_->Query2("SELECT nope FROM p", &kept).ok());
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(DbTest, ProceduresQueueAndCache) {
  EXPECT_EQ(Database::GetProcPlaceholder(0), "");
  EXPECT_EQ(Database::GetProcPlaceholder(1), "?");
  EXPECT_EQ(Database::GetProcPlaceholder(3), "?,?,?");
  // MariaDB has no EXEC: the call fails, and the failure is a value.
  auto [status, message] = h_->ProcStatus("sp_check", {1, "x"});
  EXPECT_EQ(status, -99);
  EXPECT_NE(message.find("SQL syntax"), std::string::npos) << message;
  EXPECT_FALSE(h_->GetExecProcErr("sp_none").ok());

  Table("q", "seq INT AUTO_INCREMENT PRIMARY KEY, v INT");
  h_->Queue("INSERT INTO q (v) VALUES (?)", {1});
  h_->Queue("INSERT INTO q (v) VALUES (?)", {2});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Results rows;
  while (std::chrono::steady_clock::now() < deadline) {
    rows = *h_->Select("SELECT v FROM q ORDER BY seq");
    if (rows.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Get("v"), "1");
  EXPECT_EQ(rows[1].Get("v"), "2");

  EXPECT_FALSE(Cache().Get("k", "never").has_value());
  Cache().Set("k", 5, "g");
  EXPECT_EQ(std::any_cast<int>(Cache().Get("k", "g")), 5);
  Cache().Set("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(Cache().Get("k")), "v");
  Cache().Del("k");
  Cache().Del("k", "missing");
  EXPECT_FALSE(Cache().Get("k").has_value());
  Cache().Init();
}

TEST_F(DbTest, DebugPrintsTheStatement) {
  Table("dbg", "id INT PRIMARY KEY, a INT");
  ::testing::internal::CaptureStderr();
  // The increment is written into the SQL text as `b`+1 and takes no marker, so the list of map
  // arguments holds just the 5. Column b does not exist, which shows that the statement is printed
  // even if it fails.
  SBResult r = Update().Table("dbg").AddValue("a", 5).AddValue("b", IncVal{1, ""}).Where("id=?").Debug().Exec({42});
  // Ends the capture before the checks run, so their own output is not swallowed.
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.Success);  // no column b
  EXPECT_NE(out.find(" \n\tSQL prepare statement:\n\t UPDATE dbg SET `a`=?,`b`=`b`+1 WHERE id=? "
                     "\n\tMap args:\n\t [5] \n\tParams:\n\t [42]\n"),
            std::string::npos)
      << out;
}

TEST_F(DbTest, ManyThreadsShareASmallPool) {
  Table("cnt", "id INT PRIMARY KEY, n BIGINT");
  ASSERT_TRUE(h_->Exec("INSERT INTO cnt VALUES (1, 0)").ok());
  // Keeps at most 2 connections idle in the long run and 3 open, far below the 24 threads, so
  // callers have to wait their turn instead of failing.
  auto small = OpenMySQL(srv_->Settings("dbtest", 2, 3));
  ASSERT_TRUE(small.ok());
  std::shared_ptr<Database> pool = *small;
  constexpr int kThreads = 24, kEach = 50;
  // Workers only count failures; the checks run on the main thread after the join.
  std::atomic<int> failures{0};
  std::atomic<int> max_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The server does the addition, so concurrent increments add up; reading n and writing it
        // back from here would lose some.
        SBResult r = Update().DB(pool).Table("cnt").AddValue("n", IncVal{1, ""}).Where("id=?").Exec({1});
        if (!r.Success || r.Affected != 1) failures++;
        int open = pool->DB->OpenCount();
        int seen = max_open.load();
        // Raises the recorded maximum without a lock. When another thread gets in first,
        // compare_exchange_weak reloads seen: with open = 3 and seen = 2, if someone else stores
        // 3, seen becomes 3 and the loop ends.
        while (open > seen && !max_open.compare_exchange_weak(seen, open)) {
        }
        if (i % 10 == 0 && Select("n").From("cnt").DB(pool).Where("id=?").QueryOne({1})->Get("n").empty()) {
          failures++;
        }
      }
    });
  }
  // The workers hold references to local variables, so they must end before the totals are read
  // and the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(max_open.load(), 3);
  // Returned connections stay open for the next worker; max_idle bounds only
  // those idle for long (see PoolKeepsConnectionsAWorkerUses).
  EXPECT_LE(pool->DB->IdleCount(), 3u);
  // 24 threads times 50 increments must leave exactly 1200.
  EXPECT_EQ(h_->SelectOne("SELECT n FROM cnt WHERE id=1")->GetInt64("n"), kThreads * kEach);
  pool->Close();
  EXPECT_FALSE(pool->Exec("SELECT 1").ok());
}

// A pool under load keeps the connections its workers use instead of closing
// each one beyond max_idle as it comes back and dialling again; only those
// idle for long beyond max_idle are closed, by a later acquire or release.
TEST_F(DbTest, PoolKeepsConnectionsAWorkerUses) {
  const MySQLSettings ms = srv_->Settings("dbtest");
  // Pool is built directly here because its limits carry the trim time that this test varies.
  ConnSettings cs;
  cs.host = ms.host;
  cs.port = static_cast<unsigned>(std::stoi(ms.port));
  cs.dbname = ms.dbname;
  cs.user = ms.user;
  cs.pass = ms.pass;
  // One minute is not reached during the test, so nothing is trimmed; zero makes a connection
  // count as long idle the moment it returns.
  for (std::chrono::milliseconds trim : {std::chrono::milliseconds(60000), std::chrono::milliseconds(0)}) {
    // max_idle is 1. The 0 for open connections sets no bound, or the four leases below could not
    // be held together.
    Pool pool(cs, PoolLimits{1, 0, trim});
    for (int round = 0; round < 3; ++round) {
      // Holding the leases together forces four connections to be open. Released one at a time, a
      // single connection could serve all four requests.
      std::vector<Lease> held;
      for (int i = 0; i < 4; ++i) {
        auto l = pool.Acquire();
        ASSERT_TRUE(l.ok()) << l.status().message();
        held.push_back(std::move(l).value());
      }
      // Returns all four connections at once, which is the moment trimming can take place.
      held.clear();
      if (trim.count() > 0) {
        // The same four connections serve every round.
        EXPECT_EQ(pool.OpenCount(), 4) << "round " << round;
        EXPECT_EQ(pool.IdleCount(), 4u);
      } else {
        // Idle for long (at once, here): down to max_idle.
        EXPECT_EQ(pool.OpenCount(), 1) << "round " << round;
        EXPECT_EQ(pool.IdleCount(), 1u);
      }
    }
    auto l = pool.Acquire();
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE((*l)->Send("SELECT 1", Stage::kRead).ok());
    // The result has to be read and freed before the lease returns the connection, because a
    // pending result makes the next command on it fail as out of sync.
    mysql_free_result(mysql_store_result((*l)->mysql()));
  }
}

// A hold keeps the connection a statement gives back for the thread's next
// statement on the same pool: both run on one connection, which is not in
// the pool's places meanwhile and goes back there when the hold ends (closed
// instead when the pool was closed meanwhile). A hold inside one changes
// nothing; a statement on another pool, or a second connection given back
// while one is kept, goes back to its pool as without a hold.
TEST_F(DbTest, HoldKeepsOneConnectionBetweenStatements) {
  auto h = OpenMySQL(srv_->Settings("dbtest", 4, 0));
  ASSERT_TRUE(h.ok()) << h.status().message();
  Database& d = **h;
  auto id = [](Database& on) {
    auto row = on.SelectOne("SELECT CONNECTION_ID() AS id");
    EXPECT_TRUE(row.ok()) << row.status().message();
    return row.ok() ? row->GetInt64("id") : int64_t{-1};
  };
  const int64_t first = id(d);  // dials the pool's one connection
  ASSERT_EQ(d.DB->IdleCount(), 1u);
  {
    HoldConnection hold;
    EXPECT_EQ(id(d), first);
    EXPECT_EQ(d.DB->IdleCount(), 0u) << "kept by the hold, not in the places";
    EXPECT_EQ(d.DB->OpenCount(), 1);
    {
      HoldConnection inner;
      EXPECT_EQ(id(d), first);
    }
    EXPECT_EQ(d.DB->IdleCount(), 0u) << "an inner hold gave it back";
    // A write takes the kept connection too.
    ASSERT_TRUE(d.Exec("DO CONNECTION_ID()").ok());
    EXPECT_EQ(id(d), first);
    const size_t other_idle = h_->DB->IdleCount();
    id(*h_);
    EXPECT_EQ(h_->DB->IdleCount(), other_idle) << "another pool's connection went back to its places";
    // Two connections out at once: the second given back goes to the places.
    {
      auto a = d.DB->Acquire();
      auto b = d.DB->Acquire();
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(d.DB->OpenCount(), 2);
    }
    EXPECT_EQ(d.DB->IdleCount(), 1u);
    EXPECT_EQ(d.DB->OpenCount(), 2);
    // Given back before a wait on something else; the hold goes on.
    HoldConnection::GiveBack();
    EXPECT_EQ(d.DB->IdleCount(), 2u);
    id(d);
    EXPECT_EQ(d.DB->IdleCount(), 1u);
  }
  EXPECT_EQ(d.DB->IdleCount(), 2u);
  EXPECT_EQ(d.DB->OpenCount(), 2);

  {
    HoldConnection hold;
    id(d);
    ASSERT_EQ(d.DB->IdleCount(), 1u);
    d.Close();
    EXPECT_EQ(d.DB->IdleCount(), 0u);
    EXPECT_EQ(d.DB->OpenCount(), 1) << "the kept one is in use until the hold ends";
  }
  EXPECT_EQ(d.DB->OpenCount(), 0) << "a closed pool's kept connection is closed, not kept";
}

}  // namespace
}  // namespace db
