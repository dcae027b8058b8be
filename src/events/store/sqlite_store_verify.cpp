// Chain verification: recompute every hashed row of a stream, check every link,
// and compare the last link with the stream's recorded head.
#include "events/store/chain_hash.hpp"
#include "events/store/sqlite_store_work.hpp"

namespace kavo::events::store::detail {
namespace {

using util::sqlite::Connection;
using util::sqlite::Statement;
using util::sqlite::Transaction;

constexpr const char* kStreamRows =
    "SELECT event_id, sequence, data, prev_hash, hash FROM events\n"
    "         WHERE stream_id = ?1 ORDER BY sequence ASC";
constexpr const char* kStreamHead =
    "SELECT last_sequence, last_hash FROM stream_heads WHERE stream_id = ?1";

// After each checked row `expected_prev` holds that row's hash, so with
// `tail_sequence` it is the tail of the chain; `verified` is 0 until one is set.
struct Walk {
  std::string expected_prev;
  std::uint64_t verified = 0;
  std::uint64_t legacy = 0;  // rows before the first hashed one
  std::uint64_t tail_sequence = 0;
  // True once a hashed row was seen: from then on an empty hash is no longer a
  // row older than the chain but a link that must verify like any other.
  bool chain_started = false;
};

std::string prev_hash_mismatch(std::string_view event_id, std::string_view expected,
                               std::string_view got) {
  std::string text = "Hash chain broken at event ";
  text.append(event_id).append(": prev_hash mismatch (expected '").append(expected);
  text.append("', got '").append(got).append("')");
  return text;
}

std::string hash_mismatch(std::string_view event_id, std::string_view computed,
                          std::string_view stored) {
  std::string text = "Hash chain broken at event ";
  text.append(event_id).append(": hash mismatch (computed '").append(computed);
  text.append("', stored '").append(stored).append("')");
  return text;
}

std::string tail_truncated(std::uint64_t tail, std::uint64_t head) {
  const std::uint64_t missing = head > tail ? head - tail : 0;
  return "Stream truncated: tail is sequence " + std::to_string(tail) +
         " but head records sequence " + std::to_string(head) + " (missing " +
         std::to_string(missing) + " event(s))";
}

std::string whole_stream_deleted(std::uint64_t head) {
  return "Stream truncated: head records sequence " + std::to_string(head) +
         " but no hashed events remain (whole-stream deletion)";
}

// Checks the current row of the walk; the column views live until the next step.
Result<void> check_row(const Statement& rows, Walk& walk) {
  auto event_id = rows.column_text_view(0);
  if (!event_id) return sql_failure(event_id.error());
  auto sequence = rows.column_u64(1);
  if (!sequence) return sql_failure(sequence.error());
  auto data = rows.column_text_view(2);
  if (!data) return sql_failure(data.error());
  auto prev_hash = rows.column_text_view(3);
  if (!prev_hash) return sql_failure(prev_hash.error());
  auto hash = rows.column_text_view(4);
  if (!hash) return sql_failure(hash.error());

  if (hash->empty() && !walk.chain_started) {
    ++walk.legacy;
    return {};
  }
  const std::string computed = hash->empty() || hash->starts_with("v2:")
                                   ? chain_hash_v2(*event_id, *sequence, *data, *prev_hash)
                                   : chain_hash_legacy(*event_id, *data, *prev_hash);
  if (*prev_hash != walk.expected_prev) {
    return std::unexpected(
        StoreError::connection(prev_hash_mismatch(*event_id, walk.expected_prev, *prev_hash)));
  }
  if (computed != *hash) {
    return std::unexpected(StoreError::connection(hash_mismatch(*event_id, computed, *hash)));
  }
  walk.chain_started = true;
  walk.expected_prev.assign(*hash);
  walk.tail_sequence = *sequence;
  ++walk.verified;
  return {};
}

Result<Walk> walk_stream(Connection& db, const std::string& stream_id) {
  auto rows = db.prepare(kStreamRows);
  if (!rows) return sql_failure(rows.error());
  if (auto bound = rows->bind_text(1, stream_id); !bound) return sql_failure(bound.error());
  Walk walk;
  for (;;) {
    auto row = rows->step();
    if (!row) return sql_failure(row.error());
    if (!*row) return walk;
    if (auto checked = check_row(*rows, walk); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
}

Result<ChainCheck> compare_with_head(Connection& db, const std::string& stream_id,
                                     const Walk& walk) {
  const ChainCheck counts{walk.verified, walk.legacy};
  auto head = db.prepare(kStreamHead);
  if (!head) return sql_failure(head.error());
  if (auto bound = head->bind_text(1, stream_id); !bound) return sql_failure(bound.error());
  auto row = head->step();
  if (!row) return sql_failure(row.error());
  if (!*row) return counts;
  auto last_sequence = head->column_u64(0);
  if (!last_sequence) return sql_failure(last_sequence.error());
  auto last_hash = head->column_text_view(1);
  if (!last_hash) return sql_failure(last_hash.error());
  if (walk.verified == 0) {
    return std::unexpected(StoreError::connection(whole_stream_deleted(*last_sequence)));
  }
  if (walk.tail_sequence == *last_sequence && walk.expected_prev == *last_hash) {
    return counts;
  }
  return std::unexpected(
      StoreError::connection(tail_truncated(walk.tail_sequence, *last_sequence)));
}

}  // namespace

// The walk and the head query share one read transaction, so an append committed
// by another process in between cannot look like a cut-off tail.
Result<ChainCheck> verify_chain(Connection& db, const std::string& stream_id) {
  auto tx = Transaction::begin(db, "BEGIN");
  if (!tx) return sql_failure(tx.error());
  auto walk = walk_stream(db, stream_id);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto verified = compare_with_head(db, stream_id, *walk);
  if (!verified) return verified;
  if (auto ended = tx->commit(); !ended) return sql_failure(ended.error());
  return verified;
}

}  // namespace kavo::events::store::detail
