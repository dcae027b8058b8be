// The approval exchange, as every approval channel takes part in it.
//
// The asking side (the orchestrator) publishes `ApprovalRequested` on the run's
// stream, with the run's correlation id and the payload {approval_id, stream_id
// (the run stream), description, explanation, channel}. Before publishing it
// subscribes for the answers that carry its approval id, so an answer cannot
// come too early to be seen.
//
// A channel subscribes to the bus and takes each `ApprovalRequested` whose
// payload `channel` is its own name. It answers with one `ApprovalGranted` or
// `ApprovalDenied` (see approval_answer):
//   - on the stream named by the request's payload `stream_id`;
//   - payload `approval_id` and `stream_id` copied from the request;
//   - `decided_by` "<kind>:<name>" (e.g. "terminal:ops"), `reason` optional;
//   - source "approval_channel";
//   - the request's correlation id.
//
// Only an answer that passes accepted_answer counts: same approval id, the
// request's payload stream id, and the source "approval_channel" or
// "orchestrator" (the orchestrator's own automatic answers). Anything else is
// ignored by the waiting side, so a stray or forged event cannot decide a call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace kavo::approval {

inline constexpr std::string_view kChannelSource = "approval_channel";
inline constexpr std::string_view kOrchestratorSource = "orchestrator";

enum class ApprovalAnswer { Granted, Denied };

// The answer the event gives to the approval `approval_id` asked on the payload
// stream `stream_id`, or nothing when the event is not an accepted answer to it.
[[nodiscard]] std::optional<ApprovalAnswer> accepted_answer(const events::Event& event,
                                                            std::string_view approval_id,
                                                            std::string_view stream_id);

// A channel's answer to `request` (an ApprovalRequested event) as the exchange
// wants it. `decided_by` is "<kind>:<name>". A request of another kind gives an
// event all the same, with empty ids: callers pass requests only.
[[nodiscard]] events::Event approval_answer(const events::Event& request, ApprovalAnswer answer,
                                            std::string decided_by,
                                            std::optional<std::string> reason = std::nullopt);

}  // namespace kavo::approval
