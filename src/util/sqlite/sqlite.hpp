// A thin RAII layer over the SQLite C API: one connection, prepared statements,
// checked binding and checked column reading. Every failure is a value carrying
// SQLite's own text or one of the fixed conversion texts below; nothing here
// throws, and no handle outlives its owner.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kavo::util::sqlite {

// A failed SQLite call or a value that could not be converted. `code` is SQLite's
// primary result code, or 0 when the failure is a conversion of ours.
struct SqliteError {
  std::string message;
  int code = 0;
};

template <typename T>
using SqliteResult = std::expected<T, SqliteError>;

// The storage class SQLite reports for a column value.
enum class ColumnType { Null, Integer, Real, Text, Blob };

// "Null", "Integer", "Real", "Text" or "Blob": the words the conversion errors use.
std::string_view column_type_name(ColumnType type);

// Fixed texts of the conversion errors, shared with tests.
std::string integer_out_of_range_message(std::int64_t value, int index);
std::string invalid_column_type_message(ColumnType type, int index, std::string_view name);
std::string invalid_utf8_message(int index, std::string_view name);
inline constexpr std::string_view kOutOfRangeConversion =
    "out of range integral type conversion attempted";

// SQLite's own text for a write refused on a read-only connection.
SqliteError read_only_error();

// The absolute name SQLite's default file layer makes of `path` (relative names
// joined to the working folder, links resolved as that layer resolves them),
// or nothing when it cannot make one.
std::optional<std::string> vfs_full_path(const std::filesystem::path& path);
// The longest absolute name that layer accepts for a database or any file it
// keeps beside one ("-journal", "-wal", "-shm").
std::size_t vfs_max_path_length();

class Statement;
class StatementLease;

enum class OpenMode {
  // Read and write, creating the file when missing.
  ReadWriteCreate,
  // Read only; the file must exist. SQLite still locks it and may need to
  // create a "-shm" file beside a write-ahead log.
  ReadOnly,
  // Read only, with no locking and no files beside it: for a file that
  // nothing can be writing (SQLite's "immutable" URI parameter).
  ReadOnlyImmutable,
};

// One open database connection; closed when the object is destroyed.
class Connection {
 public:
  // Opens in the given mode with URI file names and without SQLite's own
  // mutex: the owner serialises every use of the connection.
  [[nodiscard]] static SqliteResult<Connection> open(const std::filesystem::path& path,
                                                     OpenMode mode = OpenMode::ReadWriteCreate);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by semicolons, discarding any rows.
  [[nodiscard]] SqliteResult<void> execute_batch(const char* sql);
  [[nodiscard]] SqliteResult<Statement> prepare(std::string_view sql);
  // The statement of `sql`, prepared on its first use and kept until the
  // connection closes: for the few statements a hot path runs on every call.
  // The lease resets it and clears its parameters when it ends, so each use
  // starts from the first row with nothing bound. `sql` must have static
  // storage: its address is the key. One lease per statement at a time.
  [[nodiscard]] SqliteResult<StatementLease> cached(const char* sql);

  void set_busy_timeout(int milliseconds);
  // False while a transaction is open on this connection.
  bool autocommit() const;
  // True when the main database was opened read-only (or SQLite fell back to that).
  bool read_only() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqliteError last_error() const;
  void close();

  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> cached_;
};

// One prepared statement; finalized when destroyed. Column readers check the
// stored type before converting and never coerce one type into another.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Fails when the statement expects a different number of parameters.
  [[nodiscard]] SqliteResult<void> expect_parameter_count(int count) const;

  // Parameters count from 1, as in the SQL text (?1, ?2, ...). Text is bound in
  // its sanitised UTF-8 form, so a stored column always reads back as text.
  [[nodiscard]] SqliteResult<void> bind_text(int index, std::string_view text);
  [[nodiscard]] SqliteResult<void> bind_optional_text(int index,
                                                      const std::optional<std::string>& text);
  [[nodiscard]] SqliteResult<void> bind_null(int index);
  [[nodiscard]] SqliteResult<void> bind_i64(int index, std::int64_t value);
  // Fails with kOutOfRangeConversion above the largest signed 64-bit value.
  [[nodiscard]] SqliteResult<void> bind_u64(int index, std::uint64_t value);

  // Advances to the next row: true when a row is available, false when done.
  [[nodiscard]] SqliteResult<bool> step();
  // Steps until the statement is done, ignoring any rows.
  [[nodiscard]] SqliteResult<void> run();
  // Makes the statement ready to run again from its first row; the values
  // bound stay bound.
  [[nodiscard]] SqliteResult<void> reset();

  // Columns count from 0. Readers refuse NULL and every other wrong type.
  ColumnType column_type(int index) const;
  std::string_view column_name(int index) const;
  [[nodiscard]] SqliteResult<std::int64_t> column_i64(int index) const;
  [[nodiscard]] SqliteResult<std::uint64_t> column_u64(int index) const;
  // The view stays valid until the next step, reset or destruction.
  [[nodiscard]] SqliteResult<std::string_view> column_text_view(int index) const;
  [[nodiscard]] SqliteResult<std::string> column_text(int index) const;

 private:
  friend class Connection;
  friend class StatementLease;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError last_error() const;
  SqliteResult<void> check_bind(int rc) const;
  SqliteError wrong_type(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The use of one statement that its connection keeps (Connection::cached).
class StatementLease {
 public:
  StatementLease(StatementLease&& other) noexcept = default;
  StatementLease& operator=(StatementLease&&) = delete;
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  ~StatementLease();

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

 private:
  friend class Connection;
  explicit StatementLease(Statement statement) : statement_(std::move(statement)) {}

  Statement statement_;  // not finalized here: the connection owns it
};

// Opens a transaction and rolls it back on destruction unless committed, so an
// early return on any failure leaves the connection outside a transaction.
class Transaction {
 public:
  // `begin_sql` is "BEGIN", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
  [[nodiscard]] static SqliteResult<Transaction> begin(Connection& connection,
                                                       const char* begin_sql);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is still rolled back by the destructor when SQLite
  // left it open, so the connection stays usable for the next one.
  [[nodiscard]] SqliteResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void rollback_if_open();

  Connection* connection_;
  bool done_ = false;
};

}  // namespace kavo::util::sqlite
