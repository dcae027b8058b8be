// Claims on PipelineRequested events: the row that makes one process, and one
// only, the runner of a request. A claim is taken in the same transaction as
// the first event its run writes, and marked complete with the run's
// PipelineCompleted, so a stream's next request waits for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/store/request_owner.hpp"

namespace kavo::events::store {

// What the appended event is to its request's claim.
enum class ClaimStep {
  Start,   // the run's first event: the request must be free and its stream idle;
           // the run's owner note (run_owner_key(stream, request)) is recorded with it
  Finish,  // the request's PipelineCompleted: completes this process's claim, or
           // claims and completes at once a request that never started
  Record,  // the PipelineRequested itself, written by a process that runs no
           // router: claimed and completed at once, so no run ever takes it;
           // the stream's open claims do not matter, as nothing runs
};

enum class ClaimOutcome {
  Claimed,  // the event was appended and the claim taken (or completed)
  Taken,    // another run has the request; nothing was appended
  Busy,     // another process's run on the stream is not complete; nothing was appended
};

struct ClaimedAppend {
  ClaimOutcome outcome = ClaimOutcome::Claimed;
  std::uint64_t sequence = 0;  // the appended event's, when Claimed
};

// The claim that records the one answer (an approval's decision) a request
// takes: appended with ClaimStep::Record, so of several processes answering
// the same request at once only the first appends. Its key never meets a
// PipelineRequested's id.
[[nodiscard]] inline std::string answer_claim_key(std::string_view request_id) {
  return "answer:" + std::string(request_id);
}

// An open claim on a stream, as a process waiting for the stream sees it.
struct ClaimHolder {
  std::string request_id;
  RequestOwner owner;           // with the time of its last renewal
  std::int64_t claimed_at = 0;  // unix seconds; 0 for claims older than the record of it
};

}  // namespace kavo::events::store
