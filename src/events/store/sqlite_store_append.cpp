// Appending: the next sequence of the stream, the next link of its hash chain,
// the row and the stream's head, all in one write transaction. Its four
// statements are kept by the connection: preparing them anew was a good part
// of an append's own cost once the disk syncs fast.
#include "events/store/chain_hash.hpp"
#include "events/store/sqlite_store_work.hpp"
#include "util/text/utf8.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Transaction;

constexpr const char* kNextLink =
    "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE((SELECT hash FROM events WHERE stream_id = "
    "?1 ORDER BY sequence DESC LIMIT 1), '') FROM events WHERE stream_id = ?1";
constexpr const char* kStreamHead =
    "SELECT last_sequence, last_hash FROM stream_heads WHERE stream_id = ?1";
constexpr const char* kInsertEvent =
    "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
    "correlation_id, causation_id, source, prev_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11)";
constexpr const char* kUpsertHead =
    "INSERT INTO stream_heads (stream_id, last_sequence, last_hash) VALUES (?1, ?2, ?3) ON "
    "CONFLICT(stream_id) DO UPDATE SET last_sequence = excluded.last_sequence, last_hash = "
    "excluded.last_hash";

struct Link {
  std::uint64_t sequence;
  std::string prev_hash;
};

Result<Link> next_link(Connection& db, const std::string& stream_id) {
  auto lease = db.cached(kNextLink);
  if (!lease) return sql_failure(lease.error());
  util::sqlite::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(1, stream_id); !bound) return sql_failure(bound.error());
  auto row = stmt.step();
  if (!row) return sql_failure(row.error());
  auto sequence = stmt.column_u64(0);
  if (!sequence) return sql_failure(sequence.error());
  auto prev_hash = stmt.column_text(1);
  if (!prev_hash) return sql_failure(prev_hash.error());
  return Link{*sequence, std::move(*prev_hash)};
}

std::string head_mismatch(std::string_view stream_id, std::uint64_t tail, std::uint64_t head) {
  std::string text = "chain of stream '";
  text.append(stream_id).append("' does not match its head (tail is sequence ");
  text.append(std::to_string(tail)).append(", head records sequence ");
  text.append(std::to_string(head)).append("); nothing was appended, verify shows why");
  return text;
}

// The head names the last link appended. When the rows no longer end there
// (a cut-off tail, a deleted stream whose head stayed, an edited head), an
// append would link to what remains, reuse the lost sequences and move the
// head over the evidence: it is refused. A stream without a head predates the
// chain and appends as it always did.
Result<void> check_head(Connection& db, const std::string& stream_id, const Link& link) {
  auto lease = db.cached(kStreamHead);
  if (!lease) return sql_failure(lease.error());
  util::sqlite::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(1, stream_id); !bound) return sql_failure(bound.error());
  auto row = stmt.step();
  if (!row) return sql_failure(row.error());
  if (!*row) return {};
  auto last_sequence = stmt.column_u64(0);
  if (!last_sequence) return sql_failure(last_sequence.error());
  auto last_hash = stmt.column_text_view(1);
  if (!last_hash) return sql_failure(last_hash.error());
  const std::uint64_t tail = link.sequence - 1;
  if (*last_sequence == tail && *last_hash == link.prev_hash) return {};
  return std::unexpected(StoreError::connection(head_mismatch(stream_id, tail, *last_sequence)));
}

Result<void> insert_event(Connection& db, const AppendRow& row, const Link& link,
                          const std::string& hash) {
  auto lease = db.cached(kInsertEvent);
  if (!lease) return sql_failure(lease.error());
  util::sqlite::Statement& stmt = **lease;
  util::sqlite::SqliteResult<void> bound;
  if (bound) bound = stmt.bind_text(1, row.event_id);
  if (bound) bound = stmt.bind_text(2, row.stream_id);
  if (bound) bound = stmt.bind_u64(3, link.sequence);
  if (bound) bound = stmt.bind_text(4, row.timestamp);
  if (bound) bound = stmt.bind_text(5, row.kind_tag);
  if (bound) bound = stmt.bind_text(6, row.data);
  if (bound) bound = stmt.bind_optional_text(7, row.correlation_id);
  if (bound) bound = stmt.bind_optional_text(8, row.causation_id);
  if (bound) bound = stmt.bind_text(9, row.source);
  if (bound) bound = stmt.bind_text(10, link.prev_hash);
  if (bound) bound = stmt.bind_text(11, hash);
  if (!bound) return sql_failure(bound.error());
  if (auto done = stmt.run(); !done) return sql_failure(done.error());
  return {};
}

Result<void> move_head(Connection& db, const std::string& stream_id, std::uint64_t sequence,
                       const std::string& hash) {
  auto lease = db.cached(kUpsertHead);
  if (!lease) return sql_failure(lease.error());
  util::sqlite::Statement& stmt = **lease;
  util::sqlite::SqliteResult<void> bound = stmt.bind_text(1, stream_id);
  if (bound) bound = stmt.bind_u64(2, sequence);
  if (bound) bound = stmt.bind_text(3, hash);
  if (!bound) return sql_failure(bound.error());
  if (auto done = stmt.run(); !done) return sql_failure(done.error());
  return {};
}

std::optional<std::string> optional_uuid_text(const std::optional<util::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// SQLite would begin the transaction and refuse only the insert; a store
// opened read-only says so before anything else.
Result<Transaction> begin_append(Connection& db) {
  if (db.read_only()) {
    auto refused = util::sqlite::read_only_error();
    return sql_failure(refused);
  }
  auto tx = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!tx) return sql_failure(tx.error());
  return std::move(*tx);
}

}  // namespace

Result<AppendRow> make_append_row(const Event& event) {
  AppendRow row;
  row.event_id = event.id.to_string();
  row.stream_id = event.stream_id;
  row.timestamp = util::to_rfc3339(event.timestamp, util::UtcSuffix::NumericUtc);
  row.kind_tag = std::string(event.kind.kind_tag());
  row.data = event.to_json_text();
  // The writer already emits valid UTF-8; this keeps the hashed bytes and the
  // stored bytes identical even if it ever did not.
  if (!util::is_valid_utf8(row.data)) row.data = util::sanitize_utf8(row.data);
  row.correlation_id = optional_uuid_text(event.correlation_id);
  row.causation_id = optional_uuid_text(event.causation_id);
  row.source = event.source;
  return row;
}

// The data text was made before the sequence was known, so the JSON keeps the
// caller's sequence; the assigned one lives in the column and in the hash.
Result<std::uint64_t> append_in_transaction(Connection& db, const AppendRow& row) {
  auto link = next_link(db, row.stream_id);
  if (!link) return std::unexpected(std::move(link.error()));
  if (auto checked = check_head(db, row.stream_id, *link); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::string hash = chain_hash_v2(row.event_id, link->sequence, row.data, link->prev_hash);
  if (auto inserted = insert_event(db, row, *link, hash); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (auto moved = move_head(db, row.stream_id, link->sequence, hash); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return link->sequence;
}

Result<std::uint64_t> append_row(Connection& db, const AppendRow& row) {
  auto tx = begin_append(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // From here every early return rolls back through the transaction's destructor.
  auto sequence = append_in_transaction(db, row);
  if (!sequence) return sequence;
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return sequence;
}

std::vector<Result<std::uint64_t>> append_rows(Connection& db,
                                               const std::vector<const AppendRow*>& rows) {
  std::vector<Result<std::uint64_t>> results;
  results.reserve(rows.size());
  auto fail_all = [&](util::sqlite::SqliteError& error) {
    results.assign(rows.size(), Result<std::uint64_t>(sql_failure(error)));
    return results;
  };
  if (rows.empty()) return results;
  if (rows.size() == 1) {
    results.push_back(append_row(db, *rows.front()));
    return results;
  }
  auto tx = begin_append(db);
  if (!tx) {
    results.assign(rows.size(), Result<std::uint64_t>(std::unexpected(tx.error())));
    return results;
  }
  for (const AppendRow* row : rows) {
    if (auto saved = db.execute_batch("SAVEPOINT kavo_append"); !saved)
      return fail_all(saved.error());
    auto sequence = append_in_transaction(db, *row);
    // A refused row (a chain whose head does not match, say) leaves the rows
    // of the others as they were.
    const char* end =
        sequence ? "RELEASE kavo_append" : "ROLLBACK TO kavo_append; RELEASE kavo_append";
    if (auto ended = db.execute_batch(end); !ended) return fail_all(ended.error());
    // SQLite ends the whole transaction on some failures (a full disk, an I/O
    // error): what the earlier rows wrote is gone with it.
    if (db.autocommit()) {
      util::sqlite::SqliteError gone{
          sequence ? std::string("the append transaction ended early") : sequence.error().text(),
          0};
      return fail_all(gone);
    }
    results.push_back(std::move(sequence));
  }
  if (auto committed = tx->commit(); !committed) return fail_all(committed.error());
  return results;
}

namespace {

// One owner's rows inside the caller's write transaction: their sequences, or
// none when the record no longer names `owner`.
Result<std::optional<std::vector<std::uint64_t>>> append_owned_in_transaction(
    Connection& db, const std::vector<AppendRow>& rows, const std::string& request_id,
    const RequestOwner& owner) {
  auto forgotten = forget_request_owner(db, request_id, owner);
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  // A run that answers a request lets its stream go with its closing, also
  // when another process closed the run already.
  if (auto run = parse_run_owner_key(request_id); run && run->run_id) {
    if (auto done = complete_owned_claim(db, *run->run_id, owner); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (!*forgotten) return std::optional<std::vector<std::uint64_t>>{};
  std::vector<std::uint64_t> sequences;
  sequences.reserve(rows.size());
  for (const auto& row : rows) {
    auto sequence = append_in_transaction(db, row);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    sequences.push_back(*sequence);
  }
  return sequences;
}

}  // namespace

Result<std::optional<std::uint64_t>> append_row_as_owner(Connection& db, const AppendRow& row,
                                                         const std::string& request_id,
                                                         const RequestOwner& owner) {
  auto tx = begin_append(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto appended = append_owned_in_transaction(db, {row}, request_id, owner);
  if (!appended) return std::unexpected(std::move(appended.error()));
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  if (!*appended) return std::optional<std::uint64_t>{};
  return (**appended).front();
}

Result<std::vector<std::optional<std::vector<std::uint64_t>>>> append_owned_rows(
    Connection& db, const std::vector<OwnedRows>& groups) {
  auto tx = begin_append(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::vector<std::optional<std::vector<std::uint64_t>>> appended;
  appended.reserve(groups.size());
  for (const auto& group : groups) {
    auto sequences = append_owned_in_transaction(db, group.rows, group.request_id, group.owner);
    if (!sequences) return std::unexpected(std::move(sequences.error()));
    appended.push_back(std::move(*sequences));
  }
  if (auto committed = tx->commit(); !committed) return sql_failure(committed.error());
  return appended;
}

}  // namespace kavo::events::store::detail
