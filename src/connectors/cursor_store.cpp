#include "connectors/cursor_store.hpp"

#include <chrono>
#include <exception>

#include "connectors/cursor_statements.hpp"
#include "util/async/blocking.hpp"
#include "util/file/directory_tree.hpp"
#include "util/sqlite/patient_batch.hpp"
#include "util/time/time.hpp"

namespace kavo::connectors {

namespace {

// As long as the event log waits for another process's lock.
constexpr int kBusyTimeoutMs = 5000;

// What a blocking job that failed or was given up (its caller cancelled)
// reports.
std::string job_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the blocking task failed";
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, CursorStoreError>> CursorStore::get(
    std::string name) {
  auto shared = shared_;
  std::exception_ptr failure;
  try {
    auto row = co_await util::blocking([shared, name = std::move(name)] {
      std::lock_guard lock(shared->mutex);
      return select_cursor(shared->connection, name);
    });
    if (!row) co_return std::unexpected(CursorStoreError::connection(row.error().message));
    co_return std::move(*row);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(CursorStoreError::io(job_failure_text(failure)));
}

asio::awaitable<std::expected<void, CursorStoreError>> CursorStore::set(std::string name,
                                                                        std::string cursor) {
  // The time of the call, not of the moment the lock was free.
  std::string updated_at = util::to_rfc3339(util::now(), util::UtcSuffix::NumericUtc);
  auto shared = shared_;
  std::exception_ptr failure;
  try {
    auto done = co_await util::blocking([shared, name = std::move(name), cursor = std::move(cursor),
                                         updated_at = std::move(updated_at)] {
      std::lock_guard lock(shared->mutex);
      return upsert_cursor(shared->connection, name, cursor, updated_at);
    });
    if (!done) co_return std::unexpected(CursorStoreError::connection(done.error().message));
    co_return std::expected<void, CursorStoreError>{};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(CursorStoreError::io(job_failure_text(failure)));
}

std::expected<CursorStorePtr, CursorStoreError> open_cursor_store(
    const std::filesystem::path& project_root, const events::store::StoreBackend& backend) {
  if (!backend.sqlite()) {
    return std::unexpected(CursorStoreError::connection(
        "Postgres cursor store not compiled in \xE2\x80\x94 rebuild with `--features postgres`"));
  }
  const auto dir = project_root / ".kavo";
  if (auto made = util::make_directory_tree(dir); !made) {
    return std::unexpected(CursorStoreError::io(made.error()));
  }
  auto connection = util::sqlite::Connection::open(dir / kCursorFileName);
  if (!connection) return std::unexpected(CursorStoreError::connection(connection.error().message));
  // The batch sets the busy timeout only after switching to WAL, which itself
  // needs the lock: without a timeout already in force, a second process
  // opening at the same moment would fail at once with "database is locked".
  connection->set_busy_timeout(kBusyTimeoutMs);
  if (auto done = util::sqlite::execute_batch_patiently(*connection, kCursorSchema,
                                                         std::chrono::milliseconds(kBusyTimeoutMs));
      !done) {
    return std::unexpected(CursorStoreError::connection(done.error().message));
  }
  return std::make_shared<CursorStore>(std::move(*connection));
}

}  // namespace kavo::connectors
