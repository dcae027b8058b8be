/*
 * Exercises the SQLite wrapper against real databases: typed column reads, binding, parameter
 * counts, error texts, kept statements and transactions. Tests on the fixture start from an empty
 * in-memory database, prepare or run SQL through its connection, step to a row and then read
 * columns. Expected messages are compared as whole strings, so a change of wording in the wrapper
 * shows up here. The transaction tests rely on scope: a block ends the transaction object, and the
 * lines after it look at the state it left.
 */
#include "util/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace kavo::util::sqlite {
namespace {

// SQLite gives every ":memory:" connection a database of its own, so tables made in one test are
// not seen by the next.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_.emplace(std::move(*opened));
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. Pass only SQL that
  // should compile; a test that wants a refusal calls db_->prepare itself and looks at the error.
  Statement prepare(std::string_view sql) {
    auto stmt = db_->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    return std::move(*stmt);
  }

  // Optional because gtest constructs the fixture before SetUp has opened anything.
  std::optional<Connection> db_;
};

TEST_F(SqliteTest, ColumnReadersCheckTypeBeforeConverting) {
  // Mind the order when adding rows: the flags go text then u64, the messages u64 then text.
  struct Case {
    const char* expression;
    bool text_ok;
    bool u64_ok;
    std::string u64_error;
    std::string text_error;
  };
  // The rows separate a wrong type from a wrong value. -5 is an Integer, so reading it as u64
  // fails on range, while '12' is refused for its type although its digits would parse. The cast
  // yields a Text value with the lone byte ff between a and b, which is not UTF-8: reading it as
  // text has its own message, and reading it as u64 still reports the type.
  const Case cases[] = {
      {"NULL", false, false, "Invalid column type Null at index: 0, name: v",
       "Invalid column type Null at index: 0, name: v"},
      {"1.5", false, false, "Invalid column type Real at index: 0, name: v",
       "Invalid column type Real at index: 0, name: v"},
      {"'12'", true, false, "Invalid column type Text at index: 0, name: v", ""},
      {"x'3132'", false, false, "Invalid column type Blob at index: 0, name: v",
       "Invalid column type Blob at index: 0, name: v"},
      {"-5", false, false, "Integer -5 out of range at index 0",
       "Invalid column type Integer at index: 0, name: v"},
      {"9223372036854775807", false, true, "", "Invalid column type Integer at index: 0, name: v"},
      {"CAST(x'61ff62' AS TEXT)", false, false, "Invalid column type Text at index: 0, name: v",
       invalid_utf8_message(0, "v")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // The alias gives the column the name v, which the expected messages quote.
    Statement stmt = prepare(std::string("SELECT ") + c.expression + " AS v");
    ASSERT_EQ(stmt.step().value(), true);
    auto number = stmt.column_u64(0);
    EXPECT_EQ(number.has_value(), c.u64_ok);
    if (!number) EXPECT_EQ(number.error().message, c.u64_error);
    auto text = stmt.column_text(0);
    EXPECT_EQ(text.has_value(), c.text_ok);
    if (!text) EXPECT_EQ(text.error().message, c.text_error);
  }
}

TEST_F(SqliteTest, UnsignedBindingStopsAtTheLargestSignedValue) {
  Statement stmt = prepare("SELECT ?1");
  // 2^63 - 1, or 9223372036854775807: SQLite integers are signed 64-bit, so this is the last
  // unsigned value that fits.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(stmt.bind_u64(1, kMax).has_value());
  ASSERT_EQ(stmt.step().value(), true);
  EXPECT_EQ(stmt.column_u64(0).value(), kMax);

  // A second statement, because SQLite refuses to bind to one that has been stepped and not reset.
  Statement again = prepare("SELECT ?1");
  // kMax + 1 does not wrap in a uint64_t; it is 2^63, and the refusal comes from the bind, before
  // any step.
  auto refused = again.bind_u64(1, kMax + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "out of range integral type conversion attempted");
}

TEST_F(SqliteTest, TextIsBoundInItsSanitisedForm) {
  Statement stmt = prepare("SELECT ?1");
  // The literal is split because a hex escape takes in every hex digit after it: "\xffb" would be
  // read as one escape. The expected text below is split for the same reason. Its bytes EF BF BD
  // are U+FFFD, the replacement character, standing in for the invalid ff.
  ASSERT_TRUE(stmt.bind_text(1,
                             "a\xff"
                             "b")
                  .has_value());
  ASSERT_EQ(stmt.step().value(), true);
  EXPECT_EQ(stmt.column_text(0).value(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(SqliteTest, ParameterCountIsChecked) {
  Statement stmt = prepare("SELECT ?1, ?2");
  EXPECT_TRUE(stmt.expect_parameter_count(2).has_value());
  // The count must match exactly; expecting fewer parameters than the SQL has is an error too.
  EXPECT_FALSE(stmt.expect_parameter_count(1).has_value());
}

TEST_F(SqliteTest, FailedStatementsReportSqliteText) {
  // Table names are resolved while SQL is compiled, so this fails in prepare. The duplicate insert
  // further down compiles and fails only when stepped.
  auto bad = db_->prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no such table: missing");
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (k TEXT UNIQUE)").has_value());
  ASSERT_TRUE(db_->execute_batch("INSERT INTO t VALUES ('a')").has_value());
  Statement dup = prepare("INSERT INTO t VALUES ('a')");
  auto stepped = dup.step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().message, "UNIQUE constraint failed: t.k");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (v INTEGER)").has_value());
  {
    // Never committed: the end of the block destroys tx, which must undo the insert. The table was
    // created before BEGIN, so it stays and can be counted.
    auto tx = Transaction::begin(*db_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db_->execute_batch("INSERT INTO t VALUES (1)").has_value());
  }
  // SQLite is in autocommit mode just when no transaction is open.
  EXPECT_TRUE(db_->autocommit());
  Statement count = prepare("SELECT COUNT(*) FROM t");
  ASSERT_EQ(count.step().value(), true);
  EXPECT_EQ(count.column_u64(0).value(), 0u);
}

// A kept statement is the same one on every use, yet each use starts fresh:
// from the first row, with nothing bound, and a use that stopped mid-way left
// no running statement behind (SQLite refuses to drop a table a running
// statement reads).
TEST_F(SqliteTest, KeptStatementStartsEachUseFresh) {
  ASSERT_TRUE(
      db_->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);").has_value());
  static constexpr const char* kSql = "SELECT v, ?1 FROM t ORDER BY v";
  {
    auto first = db_->cached(kSql);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE((*first)->bind_text(1, "x").has_value());
    ASSERT_EQ((*first)->step().value(), true);
    // Stops on the second of two rows without reaching the end, so the statement is still running
    // when its use ends.
    ASSERT_EQ((*first)->step().value(), true);
    EXPECT_EQ((*first)->column_i64(0).value(), 2);
  }
  {
    auto again = db_->cached(kSql);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    ASSERT_EQ((*again)->step().value(), true);
    EXPECT_EQ((*again)->column_i64(0).value(), 1);
    // Column 1 is the parameter itself. SQLite reads an unbound parameter as NULL, so a binding
    // kept from the first use would show as Text here.
    EXPECT_EQ((*again)->column_type(1), ColumnType::Null);
  }
  EXPECT_TRUE(db_->execute_batch("DROP TABLE t").has_value());
}

// A deferred foreign key makes COMMIT fail while SQLite keeps the transaction
// open; the connection must still accept the next BEGIN.
TEST_F(SqliteTest, FailedCommitLeavesConnectionUsable) {
  ASSERT_TRUE(db_->execute_batch("PRAGMA foreign_keys=ON;"
                                 "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                 "CREATE TABLE child (p INTEGER REFERENCES parent(id) "
                                 "DEFERRABLE INITIALLY DEFERRED);")
                  .has_value());
  {
    auto tx = Transaction::begin(*db_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.has_value());
    // Accepted although no parent 42 exists, since a deferred key is checked at COMMIT.
    ASSERT_TRUE(db_->execute_batch("INSERT INTO child VALUES (42)").has_value());
    auto committed = tx->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  }
  EXPECT_TRUE(db_->autocommit());
  // SQLite refuses BEGIN inside an open transaction, so this also proves that the failed one has
  // ended.
  auto next = Transaction::begin(*db_, "BEGIN IMMEDIATE");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_TRUE(next->commit().has_value());
}

// SQLite creates an absent database file but not an absent directory, hence the path.
TEST(SqliteOpen, MissingDirectoryFails) {
  auto opened = Connection::open("/nonexistent-dir-for-kavo/x.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "unable to open database file");
}

}  // namespace
}  // namespace kavo::util::sqlite
