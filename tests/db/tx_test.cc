// Transactions of batched statements on one leased connection, against a
// private MariaDB server.

#include <gtest/gtest.h>
#include <mariadb/mysqld_error.h>

#include "db/database.h"
#include "db/tx.h"
#include "mariadb_server.h"

namespace db {
namespace {

class TxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = testdb::Shared();
    ASSERT_NE(srv_, nullptr) << testdb::SharedError();
    ASSERT_TRUE(srv_->CreateDatabase("txtest").ok());
    auto h = OpenMySQL(srv_->Settings("txtest", 2, 4));
    ASSERT_TRUE(h.ok()) << h.status().message();
    h_ = *h;
  }
  void SetUp() override {
    ASSERT_NE(h_, nullptr);
    ASSERT_TRUE(h_->Exec("DROP TABLE IF EXISTS t").ok());
    ASSERT_TRUE(h_->Exec("CREATE TABLE t (k INT PRIMARY KEY, n BIGINT NOT NULL DEFAULT 0) ENGINE=InnoDB").ok());
    ASSERT_TRUE(h_->Exec("INSERT INTO t (k, n) VALUES (1, 10)").ok());
  }
  int64_t N(int k) { return h_->SelectOne("SELECT n FROM t WHERE k=?", {k})->GetInt64("n"); }
  int64_t Rows() { return h_->SelectOne("SELECT COUNT(*) AS c FROM t")->GetInt64("c"); }

  static testdb::MariaDB* srv_;
  static std::shared_ptr<Database> h_;
};

testdb::MariaDB* TxTest::srv_ = nullptr;
std::shared_ptr<Database> TxTest::h_;

// A handle without a pool (a closed database) fails alike for a statement and
// for a transaction: nothing was sent, so trying again later is right.
TEST(TxClosed, BeginOnAClosedDatabaseIsUnavailableAsAStatementIs) {
  Database closed("mysql", nullptr);
  EXPECT_EQ(closed.Exec("SELECT 1").status().code(), utils::Code::kUnavailable);
  auto tx = Tx::Begin(closed);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.status().code(), utils::Code::kUnavailable) << tx.status().message();
}

// One batch, its answers in order (a statement with rows among them), then
// a second batch and the commit.
TEST_F(TxTest, BatchesGiveRowsChangedPerStatementAndCommitTogether) {
  auto tx = Tx::Begin(*h_);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  auto r = tx->Exec({{"INSERT INTO t (k) VALUES (?)", {2}},
                     {"SELECT * FROM t", {}},
                     {"UPDATE t SET n = n + ? WHERE k=?", {5, 1}},
                     {"UPDATE t SET n = n + 1 WHERE k=99", {}}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, (std::vector<int64_t>{1, 2, 1, 0}));  // a statement with rows: the rows it gave
  EXPECT_EQ(N(1), 10);  // not visible before the commit
  auto more = tx->Exec({{"UPDATE t SET n = 7 WHERE k=2", {}}});
  ASSERT_TRUE(more.ok()) << more.status().message();
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_FALSE(tx->open());
  EXPECT_EQ(N(1), 15);
  EXPECT_EQ(N(2), 7);
}

// The rows of the statements that return some, in the batch's places, with
// what the transaction itself wrote before them; the others give none.
TEST_F(TxTest, RowsOfStatementsThatReturnThem) {
  auto tx = Tx::Begin(*h_, true);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  std::vector<Results> rows;
  auto r = tx->Exec({{"SELECT k, n FROM t WHERE k IN (1, 2) ORDER BY k FOR UPDATE", {}},
                     {"INSERT INTO t (k, n) VALUES (?, ?)", {2, 20}},
                     {"SELECT n, k, NULL AS z FROM t WHERE k IN (1, 2) ORDER BY k", {}},
                     {"SELECT k FROM t WHERE k=99", {}}},
                    &rows);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(rows[0][0].Get("n"), "10");
  EXPECT_TRUE(rows[1].empty());
  ASSERT_EQ(rows[2].size(), 2u);
  EXPECT_EQ(rows[2][1].Get("k"), "2");
  EXPECT_EQ(rows[2][1].Get("n"), "20");
  EXPECT_TRUE(rows[2][1].Exist("z"));
  EXPECT_EQ(rows[2][1].Get("z"), "");
  EXPECT_TRUE(rows[3].empty());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(N(2), 20);
}

// A failing statement anywhere in a batch rolls the whole transaction back,
// earlier batches included, and tells which statement failed and why.
TEST_F(TxTest, FailedStatementRollsEverythingBack) {
  struct Case {
    const char* name;
    std::vector<Statement> batch;
    size_t index;
    unsigned error;
  };
  const std::vector<Case> cases = {
      {"duplicate first", {{"INSERT INTO t (k) VALUES (1)", {}}, {"UPDATE t SET n = 99 WHERE k=1", {}}}, 0,
       ER_DUP_ENTRY},
      {"unknown column second", {{"UPDATE t SET n = 99 WHERE k=1", {}}, {"UPDATE t SET nosuch = 1", {}}}, 1,
       ER_BAD_FIELD_ERROR},
      {"both fail: the first counts", {{"UPDATE t SET nosuch = 1", {}}, {"INSERT INTO t (k) VALUES (1)", {}}}, 0,
       ER_BAD_FIELD_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = Tx::Begin(*h_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec({{"INSERT INTO t (k) VALUES (3)", {}}}).ok());
    auto r = tx->Exec(c.batch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tx->failed_index(), c.index);
    EXPECT_EQ(tx->failed_errno(), c.error);
    EXPECT_FALSE(tx->open());
    EXPECT_EQ(N(1), 10);
    EXPECT_EQ(Rows(), 1);
  }
}

// A transaction left without a commit rolls back, and its connection is
// clean for the next user of the pool.
TEST_F(TxTest, AbandonedTransactionRollsBack) {
  {
    auto tx = Tx::Begin(*h_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec({{"UPDATE t SET n = 0 WHERE k=1", {}}}).ok());
  }
  EXPECT_EQ(N(1), 10);
  for (int i = 0; i < 4; ++i) {
    auto tx = Tx::Begin(*h_, /*read_committed=*/i % 2 == 1);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec({{"UPDATE t SET n = n + 1 WHERE k=1", {}}}).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(N(1), 14);
  // Every connection went back to the pool with autocommit on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h_->SelectOne("SELECT @@autocommit AS a")->Get("a"), "1");
}

// A batch in which the server ends the transaction early (here by a
// ROLLBACK of its own, as a deadlock does): what follows in the batch does
// not commit by itself, the transaction's rollback undoes it.
TEST_F(TxTest, StatementsAfterAnEarlyRollbackDoNotCommitOnTheirOwn) {
  auto tx = Tx::Begin(*h_);
  ASSERT_TRUE(tx.ok());
  auto r = tx->Exec({{"UPDATE t SET n = 99 WHERE k=1", {}},
                     {"ROLLBACK", {}},
                     {"UPDATE t SET n = 77 WHERE k=1", {}},
                     {"INSERT INTO t (k) VALUES (1)", {}}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(tx->failed_index(), 3u);
  EXPECT_EQ(N(1), 10);
  EXPECT_EQ(h_->SelectOne("SELECT @@autocommit AS a")->Get("a"), "1");
}

}  // namespace
}  // namespace db
