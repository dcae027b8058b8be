// The event store over one SQLite file. One connection per store object, used
// by one blocking-pool job at a time in the order the jobs were queued; handles
// to the store are shared, and the connection closes with the last of them (a
// running job holds one too).
#pragma once

#include <filesystem>
#include <memory>

#include "events/store/event_store.hpp"

namespace kavo::events::store {

class SqliteEventStore final : public EventStore {
 public:
  // Opens (creating when missing) the file on the calling thread: pragmas,
  // schema, and the one-time migration that adds the chain columns.
  [[nodiscard]] static StoreResult<SqliteEventStore> open(const std::filesystem::path& path);

  StoreTask<std::uint64_t> append(Event& event) override;
  StoreTask<std::vector<Event>> read_stream(std::string stream_id, std::uint64_t from_seq) override;
  StoreTask<std::vector<Event>> read_all(std::uint64_t from_global_seq,
                                         std::uint64_t limit) override;
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_global_seq(
      std::uint64_t from_global_seq, std::uint64_t limit) override;
  StoreTask<std::vector<StoredEventJson>> read_all_json_with_global_seq(
      std::uint64_t from_global_seq, std::uint64_t limit) override;
  StoreTask<std::uint64_t> max_global_seq() override;
  StoreTask<std::uint64_t> last_sequence(std::string stream_id) override;
  StoreTask<std::uint64_t> count(std::string stream_id,
                                 std::optional<std::string> kind_tag) override;
  StoreTask<std::uint64_t> verify_chain(std::string stream_id) override;
  StoreTask<ChainCheck> check_chain(std::string stream_id) override;
  StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override;
  StoreTask<std::vector<std::string>> list_stream_heads() override;
  StoreTask<std::vector<Event>> find_unanswered(std::string request_kind_tag,
                                                std::string reply_kind_tag) override;
  StoreTask<void> checkpoint() override;
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_kinds_with_global_seq(
      std::vector<std::string> kind_tags, std::uint64_t from_global_seq,
      std::uint64_t limit) override;
  StoreTask<std::vector<Event>> read_approval_events(std::string approval_id) override;
  StoreTask<void> record_request_owner(std::string request_id, RequestOwner owner) override;
  StoreTask<std::map<std::string, RequestOwner>> request_owners(
      std::vector<std::string> request_ids) override;
  StoreTask<std::map<std::string, RequestOwner>> request_owners_with_prefix(
      std::string prefix) override;
  StoreTask<bool> forget_request_owner(std::string request_id, RequestOwner owner) override;
  StoreTask<void> forget_request_notes(std::string request_id) override;
  StoreTask<bool> adopt_request(std::string request_id, RequestOwner me) override;
  StoreTask<void> hand_over_request(std::string request_id, std::string channel) override;
  StoreTask<bool> take_handed_request(std::string request_id, std::string channel,
                                      HandedTake which) override;
  StoreTask<void> note_handed_request_sent(std::string request_id, std::string channel) override;
  StoreTask<bool> is_handed_over(std::string request_id, std::string channel) override;
  StoreTask<std::vector<std::string>> handed_requests(std::string channel) override;
  StoreTask<ClaimedAppend> append_claiming(Event& event, std::string request_id,
                                           ClaimStep step) override;
  StoreTask<std::set<std::string>> claimed_requests(std::vector<std::string> request_ids) override;
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_stream_requests(
      std::string stream_id, std::uint64_t after_sequence, std::uint64_t up_to_global_seq,
      std::uint64_t limit) override;
  StoreTask<std::map<std::string, std::uint64_t>> serve_positions() override;
  StoreTask<void> remember_serve_positions(std::map<std::string, std::uint64_t> positions) override;
  StoreTask<std::optional<std::uint64_t>> append_as_owner(Event& event, std::string request_id,
                                                          RequestOwner owner) override;
  StoreTask<std::vector<bool>> append_all_as_owner(std::vector<OwnedEvents>& groups) override;
  StoreTask<void> renew_owned(RequestOwner owner) override;
  StoreTask<bool> take_delivery(std::string output, std::string event_id) override;
  StoreTask<std::optional<ClaimHolder>> stream_claim_holder(std::string stream_id,
                                                            RequestOwner me) override;

  // The rows of one pipeline run over the stream index (see run_reads.hpp).
  StoreTask<std::vector<std::pair<std::uint64_t, Event>>> read_run_with_global_seq(
      std::string run_id, std::uint64_t from_global_seq, std::uint64_t limit);

  // The connection and the queue that serialises its jobs; defined privately.
  struct Shared;

 private:
  explicit SqliteEventStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace kavo::events::store
