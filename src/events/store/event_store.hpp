// The asynchronous interface to the event log. Every operation is lazy: calling
// it only packages the arguments, and the work starts when the result is
// awaited. Awaiting must happen inside the async runtime, whose blocking pool
// runs the SQLite work. Text arguments are taken by value so that an awaitable
// created now and awaited later never refers to a caller's dead string.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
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

namespace kavo::events::store {

template <typename T>
using StoreResult = std::expected<T, StoreError>;

template <typename T>
using StoreTask = boost::asio::awaitable<StoreResult<T>>;

// Events appended together, and only while the owner record `request_id`
// still names `owner` (see EventStore::append_as_owner).
struct OwnedEvents {
  std::vector<Event> events;
  std::string request_id;
  RequestOwner owner;
};

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Appends the event to its stream in one write transaction, extending the
  // stream's hash chain; on success the event's `sequence` is the one assigned.
  // The event must stay alive until the awaitable completes; the stored JSON text
  // is the event as handed over.
  virtual StoreTask<std::uint64_t> append(Event& event) = 0;

  // The stream's events with sequence >= from_seq, in sequence order.
  virtual StoreTask<std::vector<Event>> read_stream(std::string stream_id,
                                                    std::uint64_t from_seq) = 0;

  // Events of all streams with global row id > from_global_seq, in id order, at
  // most `limit` of them.
  virtual StoreTask<std::vector<Event>> read_all(std::uint64_t from_global_seq,
                                                 std::uint64_t limit) = 0;

  // As read_all, each event paired with its global row id.
  virtual StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
      std::uint64_t from_global_seq, std::uint64_t limit) = 0;

  // As read_all_with_global_seq, each event as the JSON text Event::to_json_text
  // gives for it. By default exactly that; a store may hand out the text it
  // keeps instead when that text is already the same, sparing the decoding.
  virtual StoreTask<std::vector<StoredEventJson>> read_all_json_with_global_seq(
      std::uint64_t from_global_seq, std::uint64_t limit);

  // The highest global row id; 0 for an empty log.
  virtual StoreTask<std::uint64_t> max_global_seq() = 0;

  // The highest sequence of the stream; 0 for a stream without events.
  virtual StoreTask<std::uint64_t> last_sequence(std::string stream_id) = 0;

  // The number of the stream's events; only those of `kind_tag` when one is given
  // (an empty tag is a tag, and matches nothing the system writes).
  virtual StoreTask<std::uint64_t> count(std::string stream_id,
                                         std::optional<std::string> kind_tag) = 0;

  // Re-checks the stream's hash chain and its recorded head; the number of
  // hash-checked events (rows older than the chain are exempt).
  virtual StoreTask<std::uint64_t> verify_chain(std::string stream_id) = 0;

  // The same check reporting both counts. By default the rows that verify_chain
  // did not check, counted apart, are taken as the exempt ones; a store that
  // sees both in one walk answers from that walk.
  virtual StoreTask<ChainCheck> check_chain(std::string stream_id);

  // Every stream that has events, with its event count, by stream id.
  virtual StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() = 0;

  // Every stream with a recorded chain head, by stream id.
  virtual StoreTask<std::vector<std::string>> list_stream_heads() = 0;

  // Events of `request_kind_tag` carrying a correlation id that no event of
  // `reply_kind_tag` carries, oldest first.
  virtual StoreTask<std::vector<Event>> find_unanswered(std::string request_kind_tag,
                                                        std::string reply_kind_tag) = 0;

  // A passive checkpoint of the write-ahead log.
  virtual StoreTask<void> checkpoint() = 0;

  // As read_all_with_global_seq, but only events whose kind tag is one of
  // `kind_tags`: at most `limit` of them after `from_global_seq`, in id order.
  // By default the whole log is paged through read_all_with_global_seq.
  virtual StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_kinds_with_global_seq(
      std::vector<std::string> kind_tags, std::uint64_t from_global_seq, std::uint64_t limit);

  // The approval events (requested, granted, denied) carrying `approval_id`, in
  // global order. By default the whole log is paged through read_all_with_global_seq.
  virtual StoreTask<std::vector<Event>> read_approval_events(std::string approval_id);

  // Notes which process asked the request `request_id` (a later note replaces
  // an earlier one). Stores that keep no owners record nothing.
  virtual StoreTask<void> record_request_owner(std::string request_id, RequestOwner owner);

  // The recorded owners of those of `request_ids` that have one.
  virtual StoreTask<std::map<std::string, RequestOwner>> request_owners(
      std::vector<std::string> request_ids);

  // The recorded owners of every request id that begins with `prefix` (an
  // empty prefix: every record).
  virtual StoreTask<std::map<std::string, RequestOwner>> request_owners_with_prefix(
      std::string prefix);

  // Removes the owner record of `request_id` if it still names `owner`; true
  // when this call removed it.
  virtual StoreTask<bool> forget_request_owner(std::string request_id, RequestOwner owner);

  // Removes the owner record and the hand-over of `request_id`, whoever wrote
  // them: once a request is answered, or its asker is gone before asking,
  // nothing waits on them.
  virtual StoreTask<void> forget_request_notes(std::string request_id);

  // Makes `me` the asker of `request_id` in one write transaction, unless the
  // request is answered already (its answer_claim_key exists) or its owner
  // record names another process that is still alive: true when it did. Of
  // several processes asking a request again at once, one gets it. Stores
  // that keep no owners always say yes.
  virtual StoreTask<bool> adopt_request(std::string request_id, RequestOwner me);

  // Hand-overs: a request asked by a process that runs no channel `channel`,
  // noted before the request is published so that a process running such a
  // channel sends it for the asker. Stores that keep none note nothing.
  virtual StoreTask<void> hand_over_request(std::string request_id, std::string channel);
  // True for the one caller that takes the hand-over of `request_id` to
  // `channel`; false when there is none or another process took it. With
  // HandedTake::Unsent, a hand-over another process took and never sent is
  // taken again: only the process that holds the channel's callback address
  // sends hand-overs, so the one that took it before has let that address go.
  virtual StoreTask<bool> take_handed_request(std::string request_id, std::string channel,
                                              HandedTake which);
  // Records that the hand-over of `request_id` to `channel` was sent.
  virtual StoreTask<void> note_handed_request_sent(std::string request_id, std::string channel);
  // Whether `request_id` was handed over to `channel`, sent or not.
  virtual StoreTask<bool> is_handed_over(std::string request_id, std::string channel);
  // The requests handed to `channel` that were never sent: not taken yet, or
  // taken by a process that did not send them.
  virtual StoreTask<std::vector<std::string>> handed_requests(std::string channel);

  // Appends the event as `step` of the run answering the PipelineRequested
  // `request_id`: the claim and the event in one transaction, or neither (see
  // request_claim.hpp). Stores that keep no claims append it plainly.
  virtual StoreTask<ClaimedAppend> append_claiming(Event& event, std::string request_id,
                                                   ClaimStep step);

  // Those of `request_ids` that have a claim, complete or not.
  virtual StoreTask<std::set<std::string>> claimed_requests(std::vector<std::string> request_ids);

  // The PipelineRequested events of `stream_id` after its sequence
  // `after_sequence`, recorded at or before the global row `up_to_global_seq`,
  // each with its global row, in stream order; at most `limit` of them.
  virtual StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_stream_requests(
      std::string stream_id, std::uint64_t after_sequence, std::uint64_t up_to_global_seq,
      std::uint64_t limit);

  // The global row each served pipeline's requests are handled up to, as
  // `serve` last remembered it; stores that keep none know none.
  virtual StoreTask<std::map<std::string, std::uint64_t>> serve_positions();
  virtual StoreTask<void> remember_serve_positions(std::map<std::string, std::uint64_t> positions);

  // Marks every open claim and owner record of `owner` (this process) as
  // renewed now, so that processes that cannot look at it in /proc keep
  // taking it for alive. Takes no write lock when it holds none. Stores that
  // keep neither do nothing.
  virtual StoreTask<void> renew_owned(RequestOwner owner);

  // Takes the delivery of the event `event_id` by the output `output` for this
  // process: true for the one caller that takes it, false when a process
  // took it before. Every process running an output of that name sees the
  // same events, and each delivery must be made once. The taking is kept.
  // Stores that keep none always say yes.
  virtual StoreTask<bool> take_delivery(std::string output, std::string event_id);

  // The open claim on `stream_id` of another owner than `me`, if any; stores
  // that keep no claims know none.
  virtual StoreTask<std::optional<ClaimHolder>> stream_claim_holder(std::string stream_id,
                                                                    RequestOwner me);

  // As append, and in the same transaction removes the owner record of
  // `request_id`, but only while the record names `owner`: when it is gone
  // (another process took it) nothing is appended and the answer is none.
  // A run's record ("run:{stream}#{run id}") also completes the claim that
  // owner holds on the run id, appended or not, so its stream is let go. By
  // default, for stores that keep no owners, an append followed by a forget.
  virtual StoreTask<std::optional<std::uint64_t>> append_as_owner(Event& event,
                                                                  std::string request_id,
                                                                  RequestOwner owner);

  // As append_as_owner for each group, its events in order, all groups in one
  // write transaction: closing many runs at once then costs one commit. It
  // goes ahead of the store's queued work not yet begun: a stopped process
  // must record its runs' ends before the appends they queued, within the
  // grace it has before it is killed. A group whose record is gone appends
  // nothing. Per group, whether it was
  // appended; appended events carry their sequence. By default, for stores
  // that keep no owners, each group's events appended and its record forgotten.
  virtual StoreTask<std::vector<bool>> append_all_as_owner(std::vector<OwnedEvents>& groups);
};

using EventStorePtr = std::shared_ptr<EventStore>;

}  // namespace kavo::events::store
