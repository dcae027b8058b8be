// The awaitable layer of SqliteEventStore: every operation copies what its job
// needs, hands the job to the store's serialiser on the blocking pool and
// awaits it. The job owns its inputs and a reference to the connection, so a
// caller that goes away after the hand-off cannot stop it or be touched by it.
#include "events/store/sqlite_store.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include "events/store/append_queue.hpp"
#include "events/store/sqlite_store_work.hpp"
#include "util/async/blocking.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store {

// What a store and its queued jobs own together. Members are destroyed in reverse order, so the
// connection goes last, after the serialiser and the append queue that work on it.
struct SqliteEventStore::Shared {
  explicit Shared(util::sqlite::Connection db) : db(std::move(db)) {}

  util::sqlite::Connection db;
  // run_job sends its work through this executor, which is what keeps two jobs from using the
  // connection at once.
  util::SerialExecutor serial;
  // Rows waiting to be written. append pushes from the caller's side, while append_queued takes
  // them inside a job.
  detail::AppendQueue appends;
};

namespace {

using SharedPtr = std::shared_ptr<SqliteEventStore::Shared>;

// The second argument is the text used when the exception carries no description of its own.
std::string describe(std::exception_ptr failure) {
  return detail::describe_failure(failure, "blocking task failed with an unknown exception");
}

// Where a job joins the serialiser's queue.
enum class Queue { Behind, First };

// Runs `work(connection)` as one job of the store's serialiser. A failed or
// cancelled job becomes a connection error holding the runtime's description.
template <typename Work>
auto run_job(SharedPtr shared, Work work, Queue queue = Queue::Behind)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, util::sqlite::Connection&>> {
  using Result = std::invoke_result_t<Work&, util::sqlite::Connection&>;
  // Kept outside the handler so that the failure leaves as a Result value after the try block.
  // Callers then have one error path for SQL errors and for jobs that never ran to their end.
  std::exception_ptr failure;
  try {
    util::SerialExecutor& serial = shared->serial;
    // The job and this frame each hold the connection: the serialiser outlives
    // the hand-off, and the job outlives a caller that stops waiting.
    auto job = [shared, work = std::move(work)]() mutable -> Result { return work(shared->db); };
    if (queue == Queue::First) co_return co_await util::blocking_on_first(serial, std::move(job));
    co_return co_await util::blocking_on(serial, std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  // This needs a Result that can be built from std::unexpected<StoreError>, so work passed to
  // run_job has to return a StoreResult, even when it yields no value.
  co_return Result(std::unexpected(StoreError::connection(describe(failure))));
}

}  // namespace

// Opens on the calling thread rather than through run_job, since the serialiser comes into being
// with the Shared built from the opened connection. On failure no Shared is made.
StoreResult<SqliteEventStore> SqliteEventStore::open(const std::filesystem::path& path) {
  auto db = detail::open_connection(path);
  if (!db) return std::unexpected(std::move(db.error()));
  return SqliteEventStore(std::make_shared<Shared>(std::move(*db)));
}

// Queues the event's row, then runs a job that sees it written, possibly together with rows of
// other callers. `event` is a reference that is written again after the await, so it must stay
// alive until this coroutine ends.
StoreTask<std::uint64_t> SqliteEventStore::append(Event& event) {
  // Every column value is made here, before the hand-off, so the job holds the
  // connection only for SQL and never looks at the caller's event.
  auto row = detail::make_append_row(event);
  // A row that cannot be made ends the call before anything is queued, so the append queue never
  // holds a half-built entry.
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto pending = std::make_shared<detail::PendingAppend>(std::move(*row));
  // Pushed before this call's own job is queued: an append job already waiting on the serialiser
  // can then find the row. With the order reversed, the job could run before its row was in the
  // queue.
  shared_->appends.push(pending);
  // The job holds the pending row, so that whichever job takes it finds it
  // whole even when its caller stopped waiting.
  auto sequence =
      co_await run_job(shared_, [shared = shared_.get(), pending](util::sqlite::Connection& db) {
        // `shared` is a raw pointer here; the shared_ptr that run_job captures beside this
        // callable keeps it valid for as long as the job exists.
        return shared->appends.append_queued(
            pending, [&db](const std::vector<const detail::AppendRow*>& rows) {
              // Takes a list because one job may write the rows of several waiting appends;
              // append_queued chooses the list and returns the number belonging to `pending`.
              return detail::append_rows(db, rows);
            });
      });
  // On failure the caller's event keeps the sequence it came with.
  if (sequence) event.sequence = *sequence;
  co_return sequence;
}

// Appends one event under an owner's name. The row, request id and owner go to a single call in
// one job and bypass the append queue, so this row is not batched with plain appends.
StoreTask<std::optional<std::uint64_t>> SqliteEventStore::append_as_owner(Event& event,
                                                                          std::string request_id,
                                                                          RequestOwner owner) {
  auto row = detail::make_append_row(event);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto sequence =
      co_await run_job(shared_, [row = std::move(*row), request_id = std::move(request_id),
                                 owner = std::move(owner)](util::sqlite::Connection& db) {
        return detail::append_row_as_owner(db, row, request_id, owner);
      });
  // There are three outcomes: an error, a success with an empty optional, and a success with a
  // number. The first test covers the error and the second the empty optional; dereferencing twice
  // is valid just for the last.
  if (sequence && *sequence) event.sequence = **sequence;
  co_return sequence;
}

// Appends the events of several owners in one job and reports, per group, whether it was appended.
// `groups` stays the caller's: its values are copied into rows, and it must live until the
// sequences have been written back.
StoreTask<std::vector<bool>> SqliteEventStore::append_all_as_owner(
    std::vector<OwnedEvents>& groups) {
  std::vector<detail::OwnedRows> owned;
  owned.reserve(groups.size());
  for (const auto& group : groups) {
    // The request id and owner are copied, not moved, so the caller's groups stay whole if a later
    // event fails or the job returns an error.
    detail::OwnedRows rows{{}, group.request_id, group.owner};
    rows.rows.reserve(group.events.size());
    for (const auto& event : group.events) {
      auto row = detail::make_append_row(event);
      // One event that cannot become a row fails the whole call. No job has been handed over yet,
      // so the groups before it are not written either.
      if (!row) co_return std::unexpected(std::move(row.error()));
      rows.rows.push_back(std::move(*row));
    }
    owned.push_back(std::move(rows));
  }
  // Many runs' ends recorded at once are a stop's record, which a process
  // told to end must write before it is killed: it goes ahead of the
  // appends the runs queued before they were stopped.
  auto sequences = co_await run_job(
      shared_,
      [owned = std::move(owned)](util::sqlite::Connection& db) {
        return detail::append_owned_rows(db, owned);
      },
      Queue::First);
  // An error here leaves the sequences in `groups` as they were.
  if (!sequences) co_return std::unexpected(std::move(sequences.error()));
  // Parallel to `groups`: with three groups of which the second got no sequences, the result is
  // true, false, true.
  std::vector<bool> appended;
  appended.reserve(groups.size());
  for (std::size_t k = 0; k < groups.size(); ++k) {
    // Indexing relies on append_owned_rows giving one entry per group, in the order the groups
    // were passed. Reordering the rows above would put sequences on the wrong events.
    const auto& assigned = (*sequences)[k];
    appended.push_back(assigned.has_value());
    if (!assigned) continue;
    // The bound is the number of assigned sequences, so this also relies on a group getting no
    // more of them than it has events.
    for (std::size_t e = 0; e < assigned->size(); ++e)
      groups[k].events[e].sequence = (*assigned)[e];
  }
  co_return appended;
}

StoreTask<std::vector<Event>> SqliteEventStore::read_stream(std::string stream_id,
                                                            std::uint64_t from_seq) {
  co_return co_await run_job(
      shared_, [stream_id = std::move(stream_id), from_seq](util::sqlite::Connection& db) {
        return detail::read_stream(db, stream_id, from_seq);
      });
}

// Built on read_all_with_global_seq with the row ids dropped: pairs (7, A) and (9, B) come back as
// A, B. A caller that wants to read on from the last row needs the other method, as this result no
// longer says where it ended.
StoreTask<std::vector<Event>> SqliteEventStore::read_all(std::uint64_t from_global_seq,
                                                         std::uint64_t limit) {
  auto pairs = co_await read_all_with_global_seq(from_global_seq, limit);
  if (!pairs) co_return std::unexpected(std::move(pairs.error()));
  std::vector<Event> events;
  events.reserve(pairs->size());
  for (auto& [id, event] : *pairs) events.push_back(std::move(event));
  co_return events;
}

// The number in each pair is the event's global row id. Passing the last one back as
// from_global_seq fetches the next page, which is how scan_run_with_global_seq walks the log.
StoreTask<std::vector<std::pair<std::uint64_t, Event>>> SqliteEventStore::read_all_with_global_seq(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  co_return co_await run_job(shared_, [from_global_seq, limit](util::sqlite::Connection& db) {
    return detail::read_all_with_global_seq(db, from_global_seq, limit);
  });
}

StoreTask<std::vector<StoredEventJson>> SqliteEventStore::read_all_json_with_global_seq(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  co_return co_await run_job(shared_, [from_global_seq, limit](util::sqlite::Connection& db) {
    return detail::read_all_json_with_global_seq(db, from_global_seq, limit);
  });
}

// The direct route taken by the free function of the same name when its store is a
// SqliteEventStore. It has to give the same rows as scan_run_with_global_seq, or results would
// depend on the store in use.
StoreTask<std::vector<std::pair<std::uint64_t, Event>>> SqliteEventStore::read_run_with_global_seq(
    std::string run_id, std::uint64_t from_global_seq, std::uint64_t limit) {
  co_return co_await run_job(
      shared_, [run_id = std::move(run_id), from_global_seq, limit](util::sqlite::Connection& db) {
        return detail::read_run_with_global_seq(db, run_id, from_global_seq, limit);
      });
}

// Describes the log at the moment the job ran. An append queued behind it may have raised the
// value by the time the caller resumes.
StoreTask<std::uint64_t> SqliteEventStore::max_global_seq() {
  co_return co_await run_job(
      shared_, [](util::sqlite::Connection& db) { return detail::max_global_seq(db); });
}

// Like max_global_seq, a snapshot: it cannot be used to foretell the number the next append will
// get.
StoreTask<std::uint64_t> SqliteEventStore::last_sequence(std::string stream_id) {
  co_return co_await run_job(shared_,
                             [stream_id = std::move(stream_id)](util::sqlite::Connection& db) {
                               return detail::last_sequence(db, stream_id);
                             });
}

// An absent kind_tag travels as an empty optional, which is distinct from a tag that is an empty
// string.
StoreTask<std::uint64_t> SqliteEventStore::count(std::string stream_id,
                                                 std::optional<std::string> kind_tag) {
  co_return co_await run_job(
      shared_,
      [stream_id = std::move(stream_id), kind_tag = std::move(kind_tag)](
          util::sqlite::Connection& db) { return detail::count(db, stream_id, kind_tag); });
}

// Keeps just the `verified` number of check_chain's answer; a caller that needs the rest of the
// ChainCheck calls that method directly.
StoreTask<std::uint64_t> SqliteEventStore::verify_chain(std::string stream_id) {
  auto checked = co_await check_chain(std::move(stream_id));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return checked->verified;
}

// The whole check is one job, so appends and reads queued on this store wait until it ends; a long
// stream holds them up longer.
StoreTask<ChainCheck> SqliteEventStore::check_chain(std::string stream_id) {
  co_return co_await run_job(shared_,
                             [stream_id = std::move(stream_id)](util::sqlite::Connection& db) {
                               return detail::verify_chain(db, stream_id);
                             });
}

StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> SqliteEventStore::list_streams() {
  co_return co_await run_job(shared_,
                             [](util::sqlite::Connection& db) { return detail::list_streams(db); });
}

StoreTask<std::vector<std::string>> SqliteEventStore::list_stream_heads() {
  co_return co_await run_job(
      shared_, [](util::sqlite::Connection& db) { return detail::list_stream_heads(db); });
}

// Both tags are plain strings, so swapping them compiles and asks a different question: the
// request's kind comes first, the reply's second.
StoreTask<std::vector<Event>> SqliteEventStore::find_unanswered(std::string request_kind_tag,
                                                                std::string reply_kind_tag) {
  co_return co_await run_job(
      shared_,
      [request = std::move(request_kind_tag), reply = std::move(reply_kind_tag)](
          util::sqlite::Connection& db) { return detail::find_unanswered(db, request, reply); });
}

// Joins the queue behind the waiting jobs, so appends handed over earlier have had their turn
// before the checkpoint runs.
StoreTask<void> SqliteEventStore::checkpoint() {
  co_return co_await run_job(shared_,
                             [](util::sqlite::Connection& db) { return detail::checkpoint(db); });
}

StoreTask<std::vector<std::pair<std::uint64_t, Event>>>
SqliteEventStore::read_kinds_with_global_seq(std::vector<std::string> kind_tags,
                                             std::uint64_t from_global_seq, std::uint64_t limit) {
  co_return co_await run_job(shared_, [kind_tags = std::move(kind_tags), from_global_seq,
                                       limit](util::sqlite::Connection& db) {
    return detail::read_kinds_with_global_seq(db, kind_tags, from_global_seq, limit);
  });
}

StoreTask<std::vector<Event>> SqliteEventStore::read_approval_events(std::string approval_id) {
  co_return co_await run_job(shared_,
                             [approval_id = std::move(approval_id)](util::sqlite::Connection& db) {
                               return detail::read_approval_events(db, approval_id);
                             });
}

StoreTask<void> SqliteEventStore::record_request_owner(std::string request_id, RequestOwner owner) {
  co_return co_await run_job(shared_, [request_id = std::move(request_id),
                                       owner = std::move(owner)](util::sqlite::Connection& db) {
    return detail::record_request_owner(db, request_id, owner);
  });
}

StoreTask<std::map<std::string, RequestOwner>> SqliteEventStore::request_owners(
    std::vector<std::string> request_ids) {
  co_return co_await run_job(shared_,
                             [request_ids = std::move(request_ids)](util::sqlite::Connection& db) {
                               return detail::request_owners(db, request_ids);
                             });
}

// With kRunOwnerPrefix this asks for the notes of runs, whose keys parse_run_owner_key splits back
// into stream and run id.
StoreTask<std::map<std::string, RequestOwner>> SqliteEventStore::request_owners_with_prefix(
    std::string prefix) {
  co_return co_await run_job(shared_, [prefix = std::move(prefix)](util::sqlite::Connection& db) {
    return detail::request_owners_with_prefix(db, prefix);
  });
}

StoreTask<void> SqliteEventStore::renew_owned(RequestOwner owner) {
  co_return co_await run_job(shared_, [owner = std::move(owner)](util::sqlite::Connection& db) {
    // The clock is read when the job runs, not when it is queued, so waiting does not age the
    // renewal. Queued at 100 and run at 130, it passes 130; under a 60 s bound judge_request_owner
    // then calls the owner gone from 191, where a time taken at queueing would give 161.
    return detail::renew_owned(db, owner, util::now().seconds);
  });
}

// An empty optional is a success and differs from an error, so callers check both layers. The
// answer may be out of date on arrival; append_claiming is what decides whether a run may start.
StoreTask<std::optional<ClaimHolder>> SqliteEventStore::stream_claim_holder(std::string stream_id,
                                                                            RequestOwner me) {
  co_return co_await run_job(shared_, [stream_id = std::move(stream_id),
                                       me = std::move(me)](util::sqlite::Connection& db) {
    return detail::stream_claim_holder(db, stream_id, me);
  });
}

// The owner goes along with the request id. forget_own_request passes this process's identity, so
// the call names whose note is meant.
StoreTask<bool> SqliteEventStore::forget_request_owner(std::string request_id, RequestOwner owner) {
  co_return co_await run_job(shared_, [request_id = std::move(request_id),
                                       owner = std::move(owner)](util::sqlite::Connection& db) {
    return detail::forget_request_owner(db, request_id, owner);
  });
}

// Takes no owner, so unlike forget_request_owner it cannot be narrowed to one process's note.
StoreTask<void> SqliteEventStore::forget_request_notes(std::string request_id) {
  co_return co_await run_job(shared_,
                             [request_id = std::move(request_id)](util::sqlite::Connection& db) {
                               return detail::forget_request_notes(db, request_id);
                             });
}

StoreTask<bool> SqliteEventStore::adopt_request(std::string request_id, RequestOwner me) {
  co_return co_await run_job(shared_, [request_id = std::move(request_id),
                                       me = std::move(me)](util::sqlite::Connection& db) {
    // As in renew_owned, the time is taken inside the job, so the adoption is not dated before its
    // turn came.
    return detail::adopt_request(db, request_id, me, util::now().seconds);
  });
}

// First step of a hand-over, which is named by request and channel together. take_handed_request
// follows, then note_handed_request_sent; the three must be given the same pair to speak of the
// same hand-over.
StoreTask<void> SqliteEventStore::hand_over_request(std::string request_id, std::string channel) {
  co_return co_await run_job(shared_, [request_id = std::move(request_id),
                                       channel = std::move(channel)](util::sqlite::Connection& db) {
    return detail::hand_over_request(db, request_id, channel);
  });
}

// `which` decides about hand-overs that were taken but never sent: Untaken passes them by, Unsent
// takes them as well. The bool is the answer to act on, as asking is_handed_over first leaves a
// gap in which another process can take it.
StoreTask<bool> SqliteEventStore::take_handed_request(std::string request_id, std::string channel,
                                                      HandedTake which) {
  co_return co_await run_job(shared_,
                             [request_id = std::move(request_id), channel = std::move(channel),
                              which](util::sqlite::Connection& db) {
                               return detail::take_handed_request(db, request_id, channel, which);
                             });
}

// Belongs after the sending: until it is noted, the hand-over still counts as unsent and a take
// with HandedTake::Unsent may pick it up again.
StoreTask<void> SqliteEventStore::note_handed_request_sent(std::string request_id,
                                                           std::string channel) {
  co_return co_await run_job(shared_, [request_id = std::move(request_id),
                                       channel = std::move(channel)](util::sqlite::Connection& db) {
    return detail::note_handed_request_sent(db, request_id, channel);
  });
}

StoreTask<bool> SqliteEventStore::is_handed_over(std::string request_id, std::string channel) {
  co_return co_await run_job(shared_, [request_id = std::move(request_id),
                                       channel = std::move(channel)](util::sqlite::Connection& db) {
    return detail::is_handed_over(db, request_id, channel);
  });
}

StoreTask<std::vector<std::string>> SqliteEventStore::handed_requests(std::string channel) {
  co_return co_await run_job(shared_, [channel = std::move(channel)](util::sqlite::Connection& db) {
    return detail::handed_requests(db, channel);
  });
}

// Appends an event and takes or completes its request's claim in one job, with `step` saying
// which. The owner is copied from current_request_owner() on the caller's side and may be empty
// when /proc could not tell who this process is.
StoreTask<ClaimedAppend> SqliteEventStore::append_claiming(Event& event, std::string request_id,
                                                           ClaimStep step) {
  auto row = detail::make_append_row(event);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto claimed =
      co_await run_job(shared_, [row = std::move(*row), request_id = std::move(request_id), step,
                                 owner = current_request_owner()](util::sqlite::Connection& db) {
        return detail::append_claiming(db, row, request_id, step, owner);
      });
  // Taken and Busy arrive as successes although nothing was appended, so testing for an error
  // alone is not enough. Their sequence is no event's number, and copying it would overwrite the
  // caller's value.
  if (claimed && claimed->outcome == ClaimOutcome::Claimed) event.sequence = claimed->sequence;
  co_return claimed;
}

StoreTask<std::set<std::string>> SqliteEventStore::claimed_requests(
    std::vector<std::string> request_ids) {
  co_return co_await run_job(shared_,
                             [request_ids = std::move(request_ids)](util::sqlite::Connection& db) {
                               return detail::claimed_requests(db, request_ids);
                             });
}

// The two positions count different things: after_sequence is a place within the stream,
// up_to_global_seq a row id across the whole log. A stream's third event may be global row 57, and
// swapping the arguments would still compile.
StoreTask<std::vector<std::pair<std::uint64_t, Event>>> SqliteEventStore::read_stream_requests(
    std::string stream_id, std::uint64_t after_sequence, std::uint64_t up_to_global_seq,
    std::uint64_t limit) {
  co_return co_await run_job(shared_, [stream_id = std::move(stream_id), after_sequence,
                                       up_to_global_seq, limit](util::sqlite::Connection& db) {
    return detail::read_stream_requests(db, stream_id, after_sequence, up_to_global_seq, limit);
  });
}

StoreTask<std::map<std::string, std::uint64_t>> SqliteEventStore::serve_positions() {
  co_return co_await run_job(
      shared_, [](util::sqlite::Connection& db) { return detail::serve_positions(db); });
}

// The whole map goes over in one job, so no other job of this store runs between two of its
// entries.
StoreTask<void> SqliteEventStore::remember_serve_positions(
    std::map<std::string, std::uint64_t> positions) {
  co_return co_await run_job(shared_,
                             [positions = std::move(positions)](util::sqlite::Connection& db) {
                               return detail::remember_serve_positions(db, positions);
                             });
}

StoreTask<bool> SqliteEventStore::take_delivery(std::string output, std::string event_id) {
  // Here `now` is read as the job is made, so it dates the request for the delivery and not the
  // moment its turn came, unlike in renew_owned and adopt_request.
  co_return co_await run_job(shared_, [output = std::move(output), event_id = std::move(event_id),
                                       now = util::now().seconds](util::sqlite::Connection& db) {
    return detail::take_delivery(db, output, event_id, now);
  });
}

}  // namespace kavo::events::store
