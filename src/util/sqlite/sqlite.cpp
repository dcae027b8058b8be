/*
 * Wraps SQLite calls so that failures come back as values and handles are released by destructors.
 * A Connection prepares a Statement, which is bound, stepped, and then read column by column, with
 * the stored type checked before a value is fetched. Cached statements belong to the connection
 * and are lent out through a StatementLease, which resets them instead of finalizing them. A
 * Transaction drives its connection through SQL text and asks autocommit() whether anything is
 * left to roll back.
 */
#include "util/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "util/text/utf8.hpp"

namespace kavo::util::sqlite {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null:
      return "Null";
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
  }
  // Reached only by a value outside the enumerators, since each of those has its case above.
  return "Null";
}

std::string integer_out_of_range_message(std::int64_t value, int index) {
  return "Integer " + std::to_string(value) + " out of range at index " + std::to_string(index);
}

// Type Text at index 0 of a column "id" gives "Invalid column type Text at index: 0, name: id".
std::string invalid_column_type_message(ColumnType type, int index, std::string_view name) {
  std::string text = "Invalid column type ";
  text += column_type_name(type);
  text += " at index: " + std::to_string(index) + ", name: ";
  text += name;
  return text;
}

std::string invalid_utf8_message(int index, std::string_view name) {
  std::string text = "Invalid UTF-8 in column of type Text at index: " + std::to_string(index);
  text += ", name: ";
  text += name;
  return text;
}

SqliteError read_only_error() {
  return SqliteError{sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY};
}

std::optional<std::string> vfs_full_path(const std::filesystem::path& path) {
  // A null name asks for the default VFS.
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->xFullPathname == nullptr) return std::nullopt;
  // Far more room than the layer accepts, so that the length can be measured.
  std::string out(8192, '\0');
  const int rc = vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(out.size()), out.data());
  // A name reached through a link comes back as SQLITE_OK with extra bits set.
  if ((rc & 0xFF) != SQLITE_OK) return std::nullopt;
  // The buffer is still 8192 bytes long and padded with NULs; cutting at the first NUL leaves just
  // the name.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::size_t vfs_max_path_length() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // 512 stands in when there is no default VFS or it reports no positive limit.
  return vfs != nullptr && vfs->mxPathname > 0 ? static_cast<std::size_t>(vfs->mxPathname) : 512;
}

namespace {

// "file:" URI of an absolute path: every byte outside the unreserved set and
// "/" is percent-encoded, so "?", "#" and "%" in a name stay part of it.
std::string file_uri(std::string_view absolute_path, std::string_view query) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The bytes are taken as unsigned so that those above 127 index kHex correctly: 0xC3 splits into
  // 12 and 3 and gives "%C3".
  for (const unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

}  // namespace

// ---- Connection ----

SqliteResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  std::string name = path.native();
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case OpenMode::ReadOnlyImmutable: {
      flags |= SQLITE_OPEN_READONLY;
      auto full = vfs_full_path(path);
      if (!full)
        return std::unexpected(SqliteError{sqlite3_errstr(SQLITE_CANTOPEN), SQLITE_CANTOPEN});
      // The immutable setting can only be passed as a URI parameter, which is why this mode needs
      // an absolute, encoded name while the others use the path as given.
      name = file_uri(*full, "immutable=1");
      break;
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // SQLite hands back a handle even when opening fails; it carries the message.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    // Without a handle, as when SQLite could not allocate one, there is no connection to ask, so
    // the text comes from the code alone. Otherwise last_error() reads it before the local
    // connection closes the handle.
    if (db == nullptr) return std::unexpected(SqliteError{sqlite3_errstr(rc), rc});
    return std::unexpected(connection.last_error());
  }
  sqlite3_extended_result_codes(db, 0);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cached_(std::exchange(other.cached_, {})) {}

// Releases this object's own statements and handle first, then leaves the other empty, so its
// destructor has nothing to close.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::exchange(other.cached_, {});
  }
  return *this;
}

Connection::~Connection() {
  close();
}

// Finalizes the cached statements before the handle they were prepared on. A Statement still held
// elsewhere does not make the close fail: sqlite3_close_v2 defers freeing the handle until the
// last one is finalized. Running it on a moved-from or already closed object does nothing.
void Connection::close() {
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  cached_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Searches linearly and compares addresses, not text, so equal SQL at two addresses is prepared
// twice. A lease shares the raw pointer kept in cached_, so it must end before the connection
// closes or is assigned over.
SqliteResult<StatementLease> Connection::cached(const char* sql) {
  for (auto& [key, stmt] : cached_) {
    if (key == sql) return StatementLease(Statement(db_, stmt));
  }
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The pointer is recorded while the prepared Statement still holds it; the move below hands that
  // Statement to the lease, whose destructor lets go without finalizing.
  cached_.emplace_back(sql, prepared->stmt_);
  return StatementLease(std::move(*prepared));
}

// Reports the latest failure on this handle, so it has to run before another SQLite call replaces
// the message.
SqliteError Connection::last_error() const {
  return SqliteError{sqlite3_errmsg(db_), sqlite3_errcode(db_) & 0xff};
}

// Stops at the first statement that fails; earlier ones keep their effect unless the batch runs
// inside a transaction.
SqliteResult<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied before sqlite3_free releases it; a null message falls back to the
  // general text for the code.
  SqliteError error{message != nullptr ? message : sqlite3_errstr(rc), rc & 0xff};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in a NUL. Only the first statement in the
  // text is compiled, as the tail is not asked for.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(db_, stmt);
}

void Connection::set_busy_timeout(int milliseconds) {
  sqlite3_busy_timeout(db_, milliseconds);
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

bool Connection::read_only() const {
  // SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name, so only 1
  // counts.
  return sqlite3_db_readonly(db_, "main") == 1;
}

// ---- StatementLease ----

StatementLease::~StatementLease() {
  // Taking the pointer out leaves the member's destructor nothing to finalize. It is already null
  // in a lease that was moved from.
  sqlite3_stmt* stmt = std::exchange(statement_.stmt_, nullptr);
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  // A reset keeps bound values, so they are cleared separately; otherwise the next user would
  // inherit them.
  sqlite3_clear_bindings(stmt);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held until now would leak if it were overwritten; finalizing null is harmless.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

SqliteError Statement::last_error() const {
  return SqliteError{sqlite3_errmsg(db_), sqlite3_errcode(db_) & 0xff};
}

SqliteResult<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(last_error());
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

SqliteResult<void> Statement::expect_parameter_count(int count) const {
  const int expected = parameter_count();
  if (expected == count) return {};
  return std::unexpected(SqliteError{"Wrong number of parameters passed to query. Got " +
                                         std::to_string(count) + ", needed " +
                                         std::to_string(expected),
                                     SQLITE_RANGE});
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so neither the caller's view nor
// the local sanitised string has to outlive it. Valid text skips the extra copy that sanitising
// makes.
SqliteResult<void> Statement::bind_text(int index, std::string_view text) {
  if (is_valid_utf8(text)) {
    return check_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  const std::string clean = sanitize_utf8(text);
  return check_bind(
      sqlite3_bind_text64(stmt_, index, clean.data(), clean.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_optional_text(int index,
                                                 const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind_text(index, *text);
}

SqliteResult<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

SqliteResult<void> Statement::bind_i64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind_u64(int index, std::uint64_t value) {
  // 9223372036854775807 still fits; one more would turn negative in the cast below. Code 0 marks a
  // conversion failure rather than one from SQLite.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(SqliteError{std::string(kOutOfRangeConversion), 0});
  }
  return bind_i64(index, static_cast<std::int64_t>(value));
}

SqliteResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

SqliteResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

SqliteResult<void> Statement::reset() {
  // sqlite3_reset repeats the error of a failed last step, so a failure here can be that earlier
  // one, with the statement reset all the same.
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

// Gives the type of the value in the current row, not the declared column type, so it can differ
// from row to row.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

SqliteError Statement::wrong_type(int index) const {
  return SqliteError{invalid_column_type_message(column_type(index), index, column_name(index)), 0};
}

SqliteResult<std::int64_t> Statement::column_i64(int index) const {
  if (column_type(index) != ColumnType::Integer) return std::unexpected(wrong_type(index));
  return sqlite3_column_int64(stmt_, index);
}

SqliteResult<std::uint64_t> Statement::column_u64(int index) const {
  auto value = column_i64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  // A stored -1 at index 2 fails with "Integer -1 out of range at index 2".
  if (*value < 0) {
    return std::unexpected(SqliteError{integer_out_of_range_message(*value, index), 0});
  }
  return static_cast<std::uint64_t>(*value);
}

SqliteResult<std::string_view> Statement::column_text_view(int index) const {
  if (column_type(index) != ColumnType::Text) return std::unexpected(wrong_type(index));
  // The text is fetched before its size: fetching may convert the encoding, and the byte count
  // must describe the converted form. Taking the size from SQLite also keeps NULs inside the text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  std::string_view text = bytes != nullptr ? std::string_view(bytes, size) : std::string_view();
  if (!is_valid_utf8(text)) {
    return std::unexpected(SqliteError{invalid_utf8_message(index, column_name(index)), 0});
  }
  return text;
}

SqliteResult<std::string> Statement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return std::unexpected(std::move(view.error()));
  // Copied, so the result survives the next step.
  return std::string(*view);
}

// ---- Transaction ----

SqliteResult<Transaction> Transaction::begin(Connection& connection, const char* begin_sql) {
  // When BEGIN fails no Transaction exists, so nothing is rolled back. The connection is kept by
  // address and must stay in place while the transaction lives.
  if (auto begun = connection.execute_batch(begin_sql); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  // The temporary is moved into the result, which marks it done, so its destructor does not roll
  // back what was just opened.
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  if (!done_) rollback_if_open();
}

SqliteResult<void> Transaction::commit() {
  // Set before the attempt, so the destructor stays out of it whatever the outcome.
  done_ = true;
  auto committed = connection_->execute_batch("COMMIT");
  // Most failed commits end the transaction inside SQLite; the ones that leave it
  // open (a busy reader lock, for one) are rolled back here so the next BEGIN works.
  if (!committed) rollback_if_open();
  return committed;
}

void Transaction::rollback_if_open() {
  done_ = true;
  // Some errors make SQLite end the transaction itself, and a ROLLBACK would then fail for want of
  // one. The result is dropped because a destructor has no way to report it.
  if (!connection_->autocommit()) (void)connection_->execute_batch("ROLLBACK");
}

}  // namespace kavo::util::sqlite
