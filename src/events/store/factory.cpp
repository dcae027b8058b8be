/*
 * Turns a backend description into a shared event store. The blocking and the awaitable entry
 * points refuse Postgres with an error value and otherwise go through one SQLite open, so they
 * differ in the refusal message and the return type.
 */
#include "events/store/factory.hpp"

#include "events/store/sqlite_store.hpp"

namespace kavo::events::store {
namespace {

constexpr const char* kPostgresNeedsAsync =
    "Postgres backend requires async open \xE2\x80\x94 use open_store_async";
constexpr const char* kPostgresNotCompiled =
    "Postgres backend not compiled in \xE2\x80\x94 rebuild with `--features postgres`";

StoreResult<EventStorePtr> open_sqlite(const StoreBackend::Sqlite& backend) {
  auto store = SqliteEventStore::open(backend.path);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::make_shared<SqliteEventStore>(std::move(*store));
}

}  // namespace

StoreResult<EventStorePtr> open_store(StoreBackend backend) {
  if (backend.postgres() != nullptr) {
    return std::unexpected(StoreError::connection(kPostgresNeedsAsync));
  }
  // Relies on a backend that is not Postgres being SQLite; another kind would need its own branch
  // above.
  return open_sqlite(*backend.sqlite());
}

StoreTask<EventStorePtr> open_store_async(StoreBackend backend) {
  if (backend.postgres() != nullptr) {
    co_return std::unexpected(StoreError::connection(kPostgresNotCompiled));
  }
  co_return open_sqlite(*backend.sqlite());
}

}  // namespace kavo::events::store
