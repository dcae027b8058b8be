/*
 * Reads and writes one connector's cursor row by preparing, binding and running a statement on the
 * given connection, handing the first failure straight back. Each call prepares its own statement,
 * so no bound values carry over to the next.
 */
#include "connectors/cursor_statements.hpp"

namespace kavo::connectors {

using util::sqlite::SqliteResult;

SqliteResult<std::optional<std::string>> select_cursor(util::sqlite::Connection& connection,
                                                       std::string_view name) {
  auto statement = connection.prepare(kSelectCursor);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, name); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A false step is a query that ended without a row. That is a success with no cursor, unlike the
  // failed step returned above.
  if (!*row) return std::optional<std::string>{};
  // One row is enough, since `name` is the primary key. Columns count from 0, bound parameters
  // from 1.
  auto cursor = statement->column_text(0);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return std::optional<std::string>(std::move(*cursor));
}

SqliteResult<void> upsert_cursor(util::sqlite::Connection& connection, std::string_view name,
                                 std::string_view cursor, std::string_view updated_at) {
  auto statement = connection.prepare(kUpsertCursor);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, name); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind_text(2, cursor); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind_text(3, updated_at); !bound) {
    return std::unexpected(bound.error());
  }
  return statement->run();
}

}  // namespace kavo::connectors
