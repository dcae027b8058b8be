// Shared fixture of the store tests: a fresh temporary folder, a store opened
// on a file in it, a runtime to await its operations, and a raw SQLite
// connection on the same file for looking at (or tampering with) the rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

namespace kavo::events::store::testing {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavo-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// An event of a small kind; the conversation id makes each distinguishable.
inline Event make_event(std::string stream_id, std::string tag = "c") {
  return Event::create(std::move(stream_id), AgentProcessingStarted{std::move(tag)}, "engine");
}

// Runs a script through the sqlite3 program, as a file written by another tool.
inline void sqlite3_program(const std::filesystem::path& db, const std::string& script) {
  const auto script_path = db.parent_path() / "script.sql";
  std::ofstream(script_path) << script;
  const std::string command = "sqlite3 '" + db.string() + "' < '" + script_path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The `events` table of the store before the chain columns were added.
inline constexpr const char* kOldTable =
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
    "stream_id TEXT NOT NULL, sequence INTEGER NOT NULL, timestamp TEXT NOT NULL, kind_tag TEXT "
    "NOT NULL, data TEXT NOT NULL, correlation_id TEXT, causation_id TEXT, source TEXT NOT "
    "NULL);\n";

class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = make_temp_dir();
    path_ = dir_ / "events.db";
    auto opened = open_store(StoreBackend::Sqlite{path_});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
  }

  void TearDown() override {
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Appends and expects success; returns the assigned sequence.
  std::uint64_t append(Event& event) {
    auto sequence = run(store_->append(event));
    EXPECT_TRUE(sequence.has_value()) << sequence.error().message();
    return sequence.value_or(0);
  }

  std::uint64_t append(std::string stream_id, std::string tag = "c") {
    Event event = make_event(std::move(stream_id), std::move(tag));
    return append(event);
  }

  // A raw connection on the store's file, for checks and tampering.
  util::sqlite::Connection raw() {
    auto db = util::sqlite::Connection::open(path_);
    EXPECT_TRUE(db.has_value());
    db->set_busy_timeout(5000);
    return std::move(*db);
  }

  void exec(const std::string& sql) {
    auto db = raw();
    auto done = db.execute_batch(sql.c_str());
    ASSERT_TRUE(done.has_value()) << done.error().message << " in " << sql;
  }

  // The text of a single-row, single-column query (NULL as "<null>").
  std::string query_text(const std::string& sql) {
    auto db = raw();
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt || !stmt->step().value_or(false)) return "<no row>";
    if (stmt->column_type(0) == util::sqlite::ColumnType::Null) return "<null>";
    if (stmt->column_type(0) == util::sqlite::ColumnType::Integer) {
      return std::to_string(stmt->column_i64(0).value());
    }
    return stmt->column_text(0).value_or("<not text>");
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  util::CurrentThreadRuntime runtime_;
  EventStorePtr store_;
};

}  // namespace kavo::events::store::testing
