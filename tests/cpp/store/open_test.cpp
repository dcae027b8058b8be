/*
 * Runs the opening of a store against real SQLite files: fresh, of the old layout, half migrated,
 * unusable, and opened by several processes at once. Old files are built by a SQL script of
 * kOldTable plus rows from legacy_insert, then opened with open_store, which brings the table up
 * to date. The tests look at the result from two sides, through the store's own reads and through
 * plain SQL. The SQL helpers read the file named by path_, so a test that opens another file
 * points path_ at it before calling query_text or columns_of.
 */
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using OpenTest = StoreFixture;

// Builds the row as text for a sqlite3 script, with the values put between single quotes as they
// are, so the event's id, stream and JSON must hold no single quote. Only the sequence column gets
// `sequence`; the JSON keeps the event's own value. The correlation and causation columns are not
// named and take their defaults.
std::string legacy_insert(const Event& event, int sequence) {
  std::string data = event.to_json_text();
  return "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
         "VALUES ('" +
         event.id.to_string() + "', '" + event.stream_id + "', " + std::to_string(sequence) +
         ", '2024-01-01T00:00:00+00:00', 'agent_processing_started', '" + data + "', 'engine');\n";
}

// Joins the names in table order, so a comparison with the result checks the order of the columns
// as well as their presence.
std::string columns_of(StoreFixture& f, const char* table) {
  return f.query_text(std::string("SELECT group_concat(name, ',') FROM pragma_table_info('") +
                      table + "')");
}

TEST_F(OpenTest, FreshFileGetsTheWholeSchemaAndReopeningChangesNothing) {
  const std::string columns =
      "id,event_id,stream_id,sequence,timestamp,kind_tag,data,correlation_id,causation_id,"
      "source,prev_hash,hash";
  EXPECT_EQ(columns_of(*this, "events"), columns);
  EXPECT_EQ(columns_of(*this, "stream_heads"), "stream_id,last_sequence,last_hash");
  // The pattern keeps out the indexes SQLite makes by itself for keys and unique columns, whose
  // names begin with sqlite_. The inner ORDER BY gives group_concat its rows in name order.
  EXPECT_EQ(query_text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_events_approval_id,idx_events_correlation,idx_events_kind,idx_events_stream_seq,"
            "idx_request_claims_open");
  // WAL mode is stored in the database file, so it shows on any later connection too.
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  append("s");
  // The second open happens while store_ still has the file open and after a row was written, so
  // the schema step must accept a finished file and leave the row and its hash alone.
  ASSERT_TRUE(open_store(StoreBackend::Sqlite{path_}).has_value());
  EXPECT_EQ(columns_of(*this, "events"), columns);
  EXPECT_EQ(run(store_->verify_chain("s")).value(), 1u);
}

TEST_F(OpenTest, OldTenColumnFileIsMigratedAndItsRowsBecomeLegacy) {
  const auto old_path = dir_ / "old.db";
  Event first = make_event("s"), second = make_event("s");
  sqlite3_program(old_path, kOldTable + legacy_insert(first, 1) + legacy_insert(second, 2));
  auto opened = open_store(StoreBackend::Sqlite{old_path});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EventStorePtr old = *opened;

  // From here the SQL helpers look at the migrated file instead of the fixture's own.
  path_ = old_path;
  EXPECT_EQ(columns_of(*this, "events"),
            "id,event_id,stream_id,sequence,timestamp,kind_tag,data,correlation_id,causation_id,"
            "source,prev_hash,hash");
  // Empty strings in both chain columns mark a row as legacy: migration does not compute hashes
  // for rows that were written without them.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM events WHERE prev_hash = '' AND hash = ''"), "2");
  EXPECT_EQ(run(old->list_streams()).value(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"s", 2}}));
  // Legacy rows give the stream no head, although list_streams knows it, and verify_chain counts
  // only hashed rows, hence 0 for two events.
  EXPECT_TRUE(run(old->list_stream_heads()).value().empty());
  EXPECT_EQ(run(old->verify_chain("s")).value(), 0u);

  Event next = make_event("s");
  // Numbering goes on from the legacy rows, 2 to 3, even though no head was recorded for them. Row
  // 3 starts the chain with an empty prev_hash, so the verified count is 1 while read_stream
  // returns all 3.
  EXPECT_EQ(run(old->append(next)).value(), 3u);
  EXPECT_EQ(query_text("SELECT prev_hash FROM events WHERE sequence = 3"), "");
  EXPECT_EQ(run(old->verify_chain("s")).value(), 1u);
  EXPECT_EQ(run(old->read_stream("s", 0)).value().size(), 3u);
}

// A file left with only the first chain column (a crash between the two ALTERs
// of an older program) is completed, not refused.
TEST_F(OpenTest, HalfMigratedFileIsCompleted) {
  const auto half = dir_ / "half.db";
  sqlite3_program(half, std::string(kOldTable) +
                            "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';\n");
  auto opened = open_store(StoreBackend::Sqlite{half});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  path_ = half;
  // SQLite adds new columns at the end, so this ending shows that hash was added after the
  // prev_hash already there.
  EXPECT_TRUE(columns_of(*this, "events").ends_with(",source,prev_hash,hash"));
}

TEST_F(OpenTest, RefusedLocations) {
  struct Case {
    // Each case gets the fixture as an argument, so that direct opens and async ones, which need
    // its run(), fit in one table.
    std::function<StoreResult<EventStorePtr>(OpenTest&)> open;
    std::string message;
  };
  const std::string postgres = "postgresql://u:p@host/db";
  const Case cases[] = {
      {[&](OpenTest&) { return open_store(StoreBackend::Postgres{postgres}); },
       "connection error: Postgres backend requires async open \xE2\x80\x94 use "
       "open_store_async"},
      {[&](OpenTest& t) { return t.run(open_store_async(StoreBackend::Postgres{postgres})); },
       "connection error: Postgres backend not compiled in \xE2\x80\x94 rebuild with "
       "`--features postgres`"},
      {[](OpenTest& t) {
         return open_store(StoreBackend::Sqlite{t.dir_ / "missing" / "events.db"});
       },
       "connection error: unable to open database file"},
      {[](OpenTest& t) {
         return t.run(open_store_async(StoreBackend::Sqlite{t.dir_ / "missing" / "events.db"}));
       },
       "connection error: unable to open database file"},
      // SQLite would open a private temporary database for the empty name and
      // stop at the NUL byte: neither is the file that was named.
      {[](OpenTest&) { return open_store(StoreBackend::Sqlite{""}); },
       "connection error: unable to open database file"},
      {[](OpenTest& t) {
         // The NUL is appended as a single char because a string literal would end at it. A C
         // interface would read this path as cut.db, which is why that file must not exist
         // afterwards.
         return open_store(StoreBackend::Sqlite{(t.dir_ / "cut.db").string() + '\0' + "x"});
       },
       "connection error: unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto opened = c.open(*this);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.message);
  }
  // A refused open must not create the parent folder either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut.db"));
}

TEST_F(OpenTest, NotADatabaseIsAConnectionError) {
  const auto junk = dir_ / "junk.db";
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // open. The file must not be empty, since SQLite takes an empty file for a new database.
  std::ofstream(junk) << std::string(4096, 'x');
  auto opened = open_store(StoreBackend::Sqlite{junk});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "connection error: file is not a database");
}

// Several processes opening the same old file at once must all succeed and
// leave exactly one pair of chain columns.
TEST_F(OpenTest, ConcurrentOpensOfAnOldFileAllSucceed) {
  // Each round needs its own old file, because a file can be migrated only once.
  for (int round = 0; round < 5; ++round) {
    const auto old_path = dir_ / ("race" + std::to_string(round) + ".db");
    sqlite3_program(old_path, std::string(kOldTable) + legacy_insert(make_event("s"), 1));
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Only the raw open path runs in the child: no runtime, no threads of ours.
        auto opened = open_store(StoreBackend::Sqlite{old_path});
        if (!opened) fprintf(stderr, "child: %s\n", opened.error().message().c_str());
        // _exit ends the child without running destructors or exit handlers, which belong to the
        // parent's test run. The message above is not lost, as stderr is unbuffered.
        _exit(opened.has_value() ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails at
      // WIFEXITED. The columns are read once all four children have ended.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    path_ = old_path;
    EXPECT_TRUE(columns_of(*this, "events").ends_with(",source,prev_hash,hash"));
  }
}

}  // namespace
}  // namespace kavo::events::store::testing
