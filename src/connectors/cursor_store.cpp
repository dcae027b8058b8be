#include "connectors/cursor_store.hpp"

#include "util/file/directory_tree.hpp"

namespace kavo::connectors {

namespace {
constexpr const char* kCursorSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS connector_cursors ("
    "name TEXT PRIMARY KEY, cursor TEXT NOT NULL, updated_at TEXT NOT NULL);";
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
  if (auto done = connection->execute_batch(kCursorSchema); !done) {
    return std::unexpected(CursorStoreError::connection(done.error().message));
  }
  return std::make_shared<CursorStore>(std::move(*connection));
}

}  // namespace kavo::connectors
