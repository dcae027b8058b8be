// The statements of the cursor file `connectors.db`: its schema and the get
// and set of one connector's cursor. Callers hold the connection's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/sqlite/sqlite.hpp"

namespace kavo::connectors {

inline constexpr const char* kCursorSchema =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA busy_timeout=5000;\n"
    "CREATE TABLE IF NOT EXISTS connector_cursors (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    cursor TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");";

inline constexpr std::string_view kSelectCursor =
    "SELECT cursor FROM connector_cursors WHERE name = ?1";

inline constexpr std::string_view kUpsertCursor =
    "INSERT INTO connector_cursors(name, cursor, updated_at)\n"
    "    VALUES (?1, ?2, ?3)\n"
    "    ON CONFLICT(name) DO UPDATE SET cursor=excluded.cursor, updated_at=excluded.updated_at";

// The stored cursor of `name`, or none when no row has that name.
[[nodiscard]] util::sqlite::SqliteResult<std::optional<std::string>> select_cursor(
    util::sqlite::Connection& connection, std::string_view name);

// Inserts the row or replaces its cursor and time.
[[nodiscard]] util::sqlite::SqliteResult<void> upsert_cursor(util::sqlite::Connection& connection,
                                                             std::string_view name,
                                                             std::string_view cursor,
                                                             std::string_view updated_at);

}  // namespace kavo::connectors
