// The blocking halves of SqliteEventStore's operations: each runs its statements
// on a connection that the caller holds exclusively, on a blocking-pool thread,
// and owns nothing of the awaiting caller. Private to the store's sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/chain_check.hpp"
#include "events/store/handed_take.hpp"
#include "events/store/request_claim.hpp"
#include "events/store/request_owner.hpp"
#include "events/store/store_error.hpp"
#include "events/store/stored_event_json.hpp"
#include "util/sqlite/sqlite.hpp"

namespace kavo::events::store::detail {

template <typename T>
using Result = std::expected<T, StoreError>;

// How long a statement waits for another connection's lock: 5 seconds, or
// KAVO_STORE_BUSY_TIMEOUT_MS (whole milliseconds, at least 1) when set, read
// as each connection opens.
[[nodiscard]] std::chrono::milliseconds busy_timeout();

// Every database-layer failure is a connection error holding the layer's text.
inline std::unexpected<StoreError> sql_failure(util::sqlite::SqliteError& error) {
  return std::unexpected(StoreError::connection(std::move(error.message)));
}

// Opening: refuses names SQLite cannot hold, opens read-only when the file or
// its folder is not writable, refuses a foreign file before anything in it
// changes, and prepares a writable file (see prepare_for_writing).
// Prepares `sql` and binds the texts as ?1, ?2, ... after checking that the
// statement expects exactly that many.
Result<util::sqlite::Statement> prepare_with_texts(util::sqlite::Connection& db, const char* sql,
                                                   std::initializer_list<const std::string*> texts);
// Whether the file has the table: one opened read-only may predate it.
Result<bool> has_table(util::sqlite::Connection& db, const char* name);

Result<util::sqlite::Connection> open_connection(const std::filesystem::path& path);

// Refuses an existing file whose `events` or `stream_heads` table lacks the
// store's columns. Reads only.
Result<void> check_store_tables(util::sqlite::Connection& db);

// On a writable open only, after check_store_tables: the pragmas (journal mode
// WAL), the schema and the one-time migration that adds the chain columns. Any
// later table or index of the store belongs here too, so that a read-only open
// and a foreign file stay untouched.
Result<void> prepare_for_writing(util::sqlite::Connection& db);

// The column values of one appended row that do not depend on the stream's rows,
// made on the awaiting side so that the connection is held only for SQL.
struct AppendRow {
  std::string event_id;
  std::string stream_id;
  std::string timestamp;
  std::string kind_tag;
  std::string data;
  std::optional<std::string> correlation_id;
  std::optional<std::string> causation_id;
  std::string source;
};

Result<AppendRow> make_append_row(const Event& event);
Result<std::uint64_t> append_row(util::sqlite::Connection& db, const AppendRow& row);
// Each row as append_row does, all in one write transaction: one commit, and
// so one sync of the log, for every row. A row that fails is undone alone
// (its own savepoint) and the others go on; a failed begin or commit fails
// them all. The results are in the order of `rows`.
std::vector<Result<std::uint64_t>> append_rows(util::sqlite::Connection& db,
                                               const std::vector<const AppendRow*>& rows);
// The append's statements alone, inside a write transaction the caller holds.
Result<std::uint64_t> append_in_transaction(util::sqlite::Connection& db, const AppendRow& row);

// Appends `row` as `step` of the run answering `request_id`, in one write
// transaction with the claim (see request_claim.hpp); `owner` is this process.
Result<ClaimedAppend> append_claiming(util::sqlite::Connection& db, const AppendRow& row,
                                      const std::string& request_id, ClaimStep step,
                                      const std::optional<RequestOwner>& owner);
Result<std::set<std::string>> claimed_requests(util::sqlite::Connection& db,
                                               const std::vector<std::string>& request_ids);
Result<std::vector<std::pair<std::uint64_t, Event>>> read_stream_requests(
    util::sqlite::Connection& db, const std::string& stream_id, std::uint64_t after_sequence,
    std::uint64_t up_to_global_seq, std::uint64_t limit);
Result<std::map<std::string, std::uint64_t>> serve_positions(util::sqlite::Connection& db);
Result<void> remember_serve_positions(util::sqlite::Connection& db,
                                      const std::map<std::string, std::uint64_t>& positions);
// Notes the delivery of `event_id` by `output` as taken, at `now`; true when
// this call noted it, false when it was noted before.
Result<bool> take_delivery(util::sqlite::Connection& db, const std::string& output,
                           const std::string& event_id, std::int64_t now);
// Completes the open claim on `request_id` while `owner` holds it (inside the
// caller's write transaction).
Result<void> complete_owned_claim(util::sqlite::Connection& db, const std::string& request_id,
                                  const RequestOwner& owner);

// Appends only while the owner record `request_id` names `owner`, removing it
// in the same transaction; none when the record is gone. A run's record also
// completes `owner`'s claim on the run id, appended or not.
Result<std::optional<std::uint64_t>> append_row_as_owner(util::sqlite::Connection& db,
                                                         const AppendRow& row,
                                                         const std::string& request_id,
                                                         const RequestOwner& owner);

// One owner's rows for append_owned_rows.
struct OwnedRows {
  std::vector<AppendRow> rows;
  std::string request_id;
  RequestOwner owner;
};

// append_row_as_owner for each group, all in one write transaction; per
// group its sequences, or none when its record was gone.
Result<std::vector<std::optional<std::vector<std::uint64_t>>>> append_owned_rows(
    util::sqlite::Connection& db, const std::vector<OwnedRows>& groups);

Result<std::vector<Event>> read_stream(util::sqlite::Connection& db, const std::string& stream_id,
                                       std::uint64_t from_seq);
Result<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
    util::sqlite::Connection& db, std::uint64_t from_global_seq, std::uint64_t limit);
Result<std::vector<std::pair<std::uint64_t, Event>>> read_run_with_global_seq(
    util::sqlite::Connection& db, const std::string& run_id, std::uint64_t from_global_seq,
    std::uint64_t limit);
Result<std::vector<std::pair<std::uint64_t, Event>>> read_kinds_with_global_seq(
    util::sqlite::Connection& db, const std::vector<std::string>& kind_tags,
    std::uint64_t from_global_seq, std::uint64_t limit);
Result<std::vector<Event>> read_approval_events(util::sqlite::Connection& db,
                                                const std::string& approval_id);
Result<void> record_request_owner(util::sqlite::Connection& db, const std::string& request_id,
                                  const RequestOwner& owner);
Result<std::map<std::string, RequestOwner>> request_owners(
    util::sqlite::Connection& db, const std::vector<std::string>& request_ids);
Result<std::map<std::string, RequestOwner>> request_owners_with_prefix(util::sqlite::Connection& db,
                                                                       const std::string& prefix);
Result<bool> forget_request_owner(util::sqlite::Connection& db, const std::string& request_id,
                                  const RequestOwner& owner);
// Removes the owner record and the hand-over of `request_id`.
Result<void> forget_request_notes(util::sqlite::Connection& db, const std::string& request_id);
// Notes `me` as the asker of `request_id` unless it is answered or another
// live process is its asker (see EventStore::adopt_request).
Result<bool> adopt_request(util::sqlite::Connection& db, const std::string& request_id,
                           const RequestOwner& me, std::int64_t now);
Result<void> hand_over_request(util::sqlite::Connection& db, const std::string& request_id,
                               const std::string& channel);
Result<bool> take_handed_request(util::sqlite::Connection& db, const std::string& request_id,
                                 const std::string& channel, HandedTake which);
Result<void> note_handed_request_sent(util::sqlite::Connection& db, const std::string& request_id,
                                      const std::string& channel);
Result<bool> is_handed_over(util::sqlite::Connection& db, const std::string& request_id,
                            const std::string& channel);
Result<std::vector<std::string>> handed_requests(util::sqlite::Connection& db,
                                                 const std::string& channel);
// Sets `renewed_at` of `owner`'s open claims and owner records to `now`;
// reads first, so a process that holds none takes no write lock.
Result<void> renew_owned(util::sqlite::Connection& db, const RequestOwner& owner, std::int64_t now);
// The open claim on `stream_id` whose owner is not `me`, if any.
Result<std::optional<ClaimHolder>> stream_claim_holder(util::sqlite::Connection& db,
                                                       const std::string& stream_id,
                                                       const RequestOwner& me);
Result<std::vector<Event>> find_unanswered(util::sqlite::Connection& db,
                                           const std::string& request_kind_tag,
                                           const std::string& reply_kind_tag);

Result<std::vector<StoredEventJson>> read_all_json_with_global_seq(util::sqlite::Connection& db,
                                                                   std::uint64_t from_global_seq,
                                                                   std::uint64_t limit);

Result<std::uint64_t> max_global_seq(util::sqlite::Connection& db);
Result<std::uint64_t> last_sequence(util::sqlite::Connection& db, const std::string& stream_id);
Result<std::uint64_t> count(util::sqlite::Connection& db, const std::string& stream_id,
                            const std::optional<std::string>& kind_tag);
Result<std::vector<std::pair<std::string, std::uint64_t>>> list_streams(
    util::sqlite::Connection& db);
Result<std::vector<std::string>> list_stream_heads(util::sqlite::Connection& db);
Result<void> checkpoint(util::sqlite::Connection& db);

Result<ChainCheck> verify_chain(util::sqlite::Connection& db, const std::string& stream_id);

}  // namespace kavo::events::store::detail
