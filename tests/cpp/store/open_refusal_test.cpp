// Opens that are refused leave the file system as they found it: a foreign
// SQLite file keeps every byte and its journal mode, and a name SQLite cannot
// hold creates nothing.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using OpenRefusalTest = StoreFixture;
namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += name + " ";
  return joined;
}

TEST_F(OpenRefusalTest, ForeignFilesAreRefusedUnchanged) {
  struct Case {
    const char* name;
    std::string script;
    const char* message;
  };
  const Case cases[] = {
      {"an events table of another program",
       "CREATE TABLE events (id INTEGER PRIMARY KEY, title TEXT, starts_at TEXT);\n"
       "INSERT INTO events (title, starts_at) VALUES ('launch', '2024-05-06');\n",
       "table `events` has no column `event_id`"},
      {"a stream_heads table without the hash",
       std::string(kOldTable) + "CREATE TABLE stream_heads (stream_id TEXT PRIMARY KEY, "
                                "last_sequence INTEGER NOT NULL);\n",
       "table `stream_heads` has no column `last_hash`"},
      {"a view named events", "CREATE TABLE t (a); CREATE VIEW events AS SELECT a FROM t;\n",
       "`events` is a view, not a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    const fs::path file = folder / "foreign.db";
    sqlite3_program(file, c.script);
    fs::remove(folder / "script.sql");
    const std::string before = bytes_of(file);

    auto opened = open_store(StoreBackend::Sqlite{file});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(),
              std::string("connection error: file is not an event store: ") + c.message);
    EXPECT_EQ(bytes_of(file), before);
    EXPECT_EQ(files_in(folder), "foreign.db ");
    path_ = file;
    EXPECT_EQ(query_text("PRAGMA journal_mode"), "delete");
  }
}

// Table and column names compare as SQLite compares them, and columns of
// their own beside the store's do not make a file foreign.
TEST_F(OpenRefusalTest, NamesInAnotherCaseAndExtraColumnsAreTheStoresOwn) {
  const fs::path file = dir_ / "upper.db";
  std::string script = kOldTable;
  script.replace(script.find("events"), 6, "EVENTS");
  script.replace(script.find("event_id"), 8, "Event_Id");
  sqlite3_program(file, script + "ALTER TABLE EVENTS ADD COLUMN note TEXT;\n");
  auto opened = open_store(StoreBackend::Sqlite{file});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Event event = make_event("s");
  EXPECT_EQ(run((*opened)->append(event)).value(), 1u);
}

// A path of `length` bytes inside `base` (an existing, link-free folder):
// folders of at most 200 bytes, then a file name that fills the rest.
fs::path path_of_length(const fs::path& base, std::size_t length) {
  fs::path folder = base;
  while (length - folder.native().size() > 201) {
    folder /= std::string(std::min<std::size_t>(200, length - folder.native().size() - 60), 'd');
  }
  fs::create_directories(folder);
  return folder / std::string(length - folder.native().size() - 1, 'f');
}

TEST_F(OpenRefusalTest, NamesTooLongForSqliteCreateNothing) {
  // SQLite's file layer takes absolute names of up to 512 bytes for the
  // database and the files beside it, the longest being "-journal"; common
  // file systems take names of up to 255 bytes.
  const fs::path base = fs::canonical(dir_);
  struct Case {
    fs::path path;
    const char* refusal;  // nullptr: opens
  };
  const Case cases[] = {
      {path_of_length(base / "p", 504), nullptr},
      {path_of_length(base / "q", 505),
       "connection error: unable to open database file: the path is too long (505 bytes; at "
       "most 504 fit)"},
      {path_of_length(base / "r", 600),
       "connection error: unable to open database file: the path is too long (600 bytes; at "
       "most 504 fit)"},
      {base / "n1" / std::string(247, 'n'), nullptr},
      {base / "n2" / std::string(248, 'n'),
       "connection error: unable to open database file: the file name is too long (248 bytes; "
       "at most 247 leave room for its -journal, -wal and -shm files)"},
      {base / "n3" / std::string(255, 'n'),
       "connection error: unable to open database file: the file name is too long (255 bytes; "
       "at most 247 leave room for its -journal, -wal and -shm files)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native().size());
    fs::create_directories(c.path.parent_path());
    auto opened = open_store(StoreBackend::Sqlite{c.path});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      Event event = make_event("s");
      EXPECT_EQ(run((*opened)->append(event)).value(), 1u);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.refusal);
    EXPECT_EQ(files_in(c.path.parent_path()), "");
  }
}

// A relative store path is measured as SQLite measures it: from the working folder.
TEST_F(OpenRefusalTest, RelativePathsAreMeasuredFromTheWorkingFolder) {
  const fs::path target = path_of_length(fs::canonical(dir_), 505);
  const fs::path previous = fs::current_path();
  fs::current_path(target.parent_path());
  auto opened = open_store(StoreBackend::Sqlite{target.filename()});
  fs::current_path(previous);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "connection error: unable to open database file: the path is too long (505 bytes; at "
            "most 504 fit)");
  EXPECT_EQ(files_in(target.parent_path()), "");
}

}  // namespace
}  // namespace kavo::events::store::testing
