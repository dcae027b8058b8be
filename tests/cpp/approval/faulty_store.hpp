// A store that forwards everything to a real one but can be told to fail the
// replay's reads or the appends of answers, or to throw at the append of a
// run's start as a library meeting a system limit does.
#pragma once

#include <atomic>
#include <system_error>

#include "events/store/event_store.hpp"

namespace kavo::approval::testing {

using namespace events::store;

// Wraps the real store so that a test can switch faults on and off while the bus above it stays
// the same. The switches are atomic because a test may set them on one thread while store calls
// run on a runtime's workers. A fault is decided before the inner store is called, so a failed
// call leaves no trace there.
class FaultyStore final : public EventStore {
 public:
  explicit FaultyStore(EventStorePtr inner) : inner_(std::move(inner)) {}

  // Covers the read by kinds and the read of one approval's events. The other reads go through, so
  // a test can still inspect the log while this is set.
  std::atomic<bool> fail_reads = false;
  // Stays in force until a test clears it. Requests can still be appended, because just the three
  // answer kinds are checked.
  std::atomic<bool> fail_answers = false;
  // Works once: the append that throws also clears it.
  std::atomic<bool> throw_at_workflow_started = false;

  StoreTask<std::uint64_t> append(events::Event& e) override {
    // The kind is tested first, so appends of other events leave the switch set. exchange reads
    // and clears it in one step, so of two concurrent starts just one throws.
    if (e.kind.is<events::WorkflowStarted>() && throw_at_workflow_started.exchange(false)) {
      // Leaves as an exception and not as a StoreError in the result, so a caller that looks only
      // at the returned value does not catch it.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thrown at a limit");
    }
    // Grants, denials and reasoning answers are refused before the inner store sees them, so the
    // log stays as it was.
    if (fail_answers &&
        (e.kind.is<events::ApprovalDenied>() || e.kind.is<events::ApprovalGranted>() ||
         e.kind.is<events::ReasoningAnswered>())) {
      co_return std::unexpected(StoreError::connection("disk I/O error"));
    }
    co_return co_await inner_->append(e);
  }
  // No coroutine is needed where nothing can fail here: the inner store's own task is handed back
  // for the caller to await.
  StoreTask<std::vector<events::Event>> read_stream(std::string s, std::uint64_t from) override {
    return inner_->read_stream(std::move(s), from);
  }
  StoreTask<std::vector<events::Event>> read_all(std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all(from, limit);
  }
  // Not touched by fail_reads, unlike the read by kinds below.
  StoreTask<std::vector<std::pair<std::uint64_t, events::Event>>> read_all_with_global_seq(
      std::uint64_t from, std::uint64_t limit) override {
    return inner_->read_all_with_global_seq(from, limit);
  }
  StoreTask<std::uint64_t> max_global_seq() override { return inner_->max_global_seq(); }
  StoreTask<std::uint64_t> last_sequence(std::string s) override {
    return inner_->last_sequence(std::move(s));
  }
  StoreTask<std::uint64_t> count(std::string s, std::optional<std::string> tag) override {
    return inner_->count(std::move(s), std::move(tag));
  }
  StoreTask<std::uint64_t> verify_chain(std::string s) override {
    return inner_->verify_chain(std::move(s));
  }
  StoreTask<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return inner_->list_streams();
  }
  StoreTask<std::vector<std::string>> list_stream_heads() override {
    return inner_->list_stream_heads();
  }
  StoreTask<std::vector<events::Event>> find_unanswered(std::string a, std::string b) override {
    return inner_->find_unanswered(std::move(a), std::move(b));
  }
  StoreTask<void> checkpoint() override { return inner_->checkpoint(); }
  StoreTask<std::vector<std::pair<std::uint64_t, events::Event>>> read_kinds_with_global_seq(
      std::vector<std::string> tags, std::uint64_t from, std::uint64_t limit) override {
    // The replay test compares this message word for word within the replay's own error, so
    // changing it here breaks that test.
    if (fail_reads) {
      co_return std::unexpected(StoreError::connection("database disk image is malformed"));
    }
    co_return co_await inner_->read_kinds_with_global_seq(std::move(tags), from, limit);
  }
  StoreTask<std::vector<events::Event>> read_approval_events(std::string id) override {
    // Same switch as for the read by kinds, so one flag fails a reader whichever of the two calls
    // it uses.
    if (fail_reads) {
      co_return std::unexpected(StoreError::connection("database disk image is malformed"));
    }
    co_return co_await inner_->read_approval_events(std::move(id));
  }
  StoreTask<void> record_request_owner(std::string id, RequestOwner owner) override {
    return inner_->record_request_owner(std::move(id), std::move(owner));
  }
  StoreTask<std::map<std::string, RequestOwner>> request_owners(
      std::vector<std::string> ids) override {
    return inner_->request_owners(std::move(ids));
  }
  StoreTask<std::map<std::string, RequestOwner>> request_owners_with_prefix(
      std::string prefix) override {
    return inner_->request_owners_with_prefix(std::move(prefix));
  }
  StoreTask<void> forget_request_notes(std::string id) override {
    return inner_->forget_request_notes(std::move(id));
  }
  // Goes through even under fail_answers, so a request can be adopted while its answer cannot be
  // stored.
  StoreTask<bool> adopt_request(std::string id, RequestOwner me) override {
    return inner_->adopt_request(std::move(id), std::move(me));
  }
  // Answers are appended with their claim: they fail here as in append.
  StoreTask<ClaimedAppend> append_claiming(events::Event& e, std::string id,
                                           ClaimStep step) override {
    // The kinds must match those in append; a kind missing here would get through whenever it is
    // stored together with a claim.
    if (fail_answers &&
        (e.kind.is<events::ApprovalDenied>() || e.kind.is<events::ApprovalGranted>() ||
         e.kind.is<events::ReasoningAnswered>())) {
      co_return std::unexpected(StoreError::connection("disk I/O error"));
    }
    co_return co_await inner_->append_claiming(e, std::move(id), step);
  }

 private:
  EventStorePtr inner_;
};

}  // namespace kavo::approval::testing
