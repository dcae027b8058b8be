/*
 * Checks the store that remembers a cursor text per connector name. The fixture class wraps
 * opening, reading and writing so that unexpected errors are recorded as test failures, and reads
 * the time column through SQL. The tests cover overwriting and reopening, the ways in which
 * opening can fail, and recovery after a failed statement. Tests that expect an error call the
 * store or the open function directly, bypassing the wrappers.
 */
#include <gtest/gtest.h>

#include <regex>

#include "connector_fixture.hpp"
#include "connectors/cursor_store.hpp"

namespace kavo::connectors {
namespace {

class CursorStoreTest : public testing::ConnectorFixture {
 public:
  CursorStorePtr open() {
    auto store = open_cursor_store(root_, events::store::StoreBackend::Sqlite{root_ / "x.db"});
    EXPECT_TRUE(store) << store.error().message();
    // The check above is not fatal, since ASSERT can't be used in a function that returns a value;
    // the failure is recorded and null returned.
    return store ? *store : nullptr;
  }
  std::optional<std::string> get(CursorStore& store, std::string name) {
    auto got = run(store.get(std::move(name)));
    EXPECT_TRUE(got) << got.error().message();
    // The outer result tells whether the read worked, the inner optional whether a cursor exists.
    // Both failure and absence give nullopt here, but only a failure is recorded.
    return got ? *got : std::nullopt;
  }
  void set(CursorStore& store, std::string name, std::string cursor) {
    auto done = run(store.set(std::move(name), std::move(cursor)));
    EXPECT_TRUE(done) << done.error().message();
  }
  std::string updated_at(std::string_view name) {
    // Opens the store a second time on the same folder, so the stamp is read from what was saved.
    auto store = open();
    return store->with_connection([&](util::sqlite::Connection& c) {
      auto statement = c.prepare("SELECT updated_at FROM connector_cursors WHERE name = ?1");
      EXPECT_TRUE(statement);
      // SQLite numbers parameters from 1 but result columns from 0, hence the 1 here and the 0
      // below.
      EXPECT_TRUE(statement->bind_text(1, name));
      // An error and a missing row both count as failure.
      EXPECT_TRUE(statement->step().value_or(false));
      return statement->column_text(0).value_or("");
    });
  }
};

TEST_F(CursorStoreTest, GetAndSet) {
  auto store = open();
  EXPECT_EQ(get(*store, "telegram"), std::nullopt);
  set(*store, "telegram", "42");
  EXPECT_EQ(get(*store, "telegram"), "42");
  // Names are compared with case, so "Telegram" is a different connector.
  EXPECT_EQ(get(*store, "Telegram"), std::nullopt);
  set(*store, "telegram", "43");
  EXPECT_EQ(get(*store, "telegram"), "43");
  set(*store, "empty", "");
  EXPECT_EQ(get(*store, "empty"), "");
  // A second open (a second build) keeps the rows.
  auto again = open();
  EXPECT_EQ(get(*again, "telegram"), "43");
  const std::string stamp = updated_at("telegram");
  // The whole stamp must match: a UTC offset of +00:00 and a fraction that is absent or has 3, 6
  // or 9 digits. A stamp ending in .250+00:00 passes, one ending in .25+00:00 does not.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;
}

TEST_F(CursorStoreTest, OpenFailures) {
  std::filesystem::remove_all(root_ / ".kavo");
  // A regular file now occupies the name that the store needs as a folder.
  write_file(root_ / ".kavo", "not a folder");
  auto blocked = open_cursor_store(root_, events::store::StoreBackend::Sqlite{root_ / "x.db"});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("cursor I/O: ")) << blocked.error().message();
  std::filesystem::remove(root_ / ".kavo");

  auto postgres = open_cursor_store(root_, events::store::StoreBackend::Postgres{"postgres://x"});
  ASSERT_FALSE(postgres);
  EXPECT_TRUE(postgres.error().message().starts_with(
      "cursor store connection: Postgres cursor store not compiled in"))
      << postgres.error().message();
  // Valid only because the blocking file was removed above: the refused backend must not leave a
  // folder behind.
  EXPECT_FALSE(std::filesystem::exists(root_ / ".kavo"));

  std::filesystem::create_directory(root_ / ".kavo");
  // A block of x characters lacks the SQLite file header, so it can't be opened as a database.
  write_file(root_ / ".kavo" / "connectors.db", std::string(4096, 'x'));
  auto foreign = open_cursor_store(root_, events::store::StoreBackend::Sqlite{root_ / "x.db"});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("cursor store connection: "))
      << foreign.error().message();
}

TEST_F(CursorStoreTest, StatementFailureLeavesTheStoreUsable) {
  auto store = open();
  set(*store, "a", "1");
  // Renaming the table makes the next read fail while the connection stays open and the row is
  // kept.
  store->with_connection([](util::sqlite::Connection& c) {
    EXPECT_TRUE(c.execute_batch("ALTER TABLE connector_cursors RENAME TO moved;"));
  });
  // Calls the store itself, because the `get` helper would record the expected error as a failure.
  auto failed = run(store->get("a"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("cursor store connection: "));
  store->with_connection([](util::sqlite::Connection& c) {
    EXPECT_TRUE(c.execute_batch("ALTER TABLE moved RENAME TO connector_cursors;"));
  });
  // The old row is readable again through the same store object, so the failed statement did not
  // spoil its connection.
  EXPECT_EQ(get(*store, "a"), "1");
}

}  // namespace
}  // namespace kavo::connectors
