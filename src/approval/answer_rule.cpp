/*
 * Holds both ends of the approval exchange: making an answer from a request, and judging whether
 * an event answers a given one. The two must agree on the ids and the source, since an answer
 * built here is accepted only if it carries the request's payload ids and one of the two known
 * sources.
 */
#include "approval/answer_rule.hpp"

namespace kavo::approval {
namespace {

template <typename Decision>
bool same_request(const Decision& d, std::string_view approval_id, std::string_view stream_id) {
  return d.approval_id == approval_id && d.stream_id == stream_id;
}

}  // namespace

std::optional<ApprovalAnswer> accepted_answer(const events::Event& event,
                                              std::string_view approval_id,
                                              std::string_view stream_id) {
  // The source is checked before the payload, so an event from elsewhere is dropped even when both
  // ids match.
  if (event.source != kChannelSource && event.source != kOrchestratorSource) return std::nullopt;
  if (const auto* granted = event.kind.get_if<events::ApprovalGranted>()) {
    if (same_request(*granted, approval_id, stream_id)) return ApprovalAnswer::Granted;
  } else if (const auto* denied = event.kind.get_if<events::ApprovalDenied>()) {
    if (same_request(*denied, approval_id, stream_id)) return ApprovalAnswer::Denied;
  }
  return std::nullopt;
}

events::Event approval_answer(const events::Event& request, ApprovalAnswer answer,
                              std::string decided_by, std::optional<std::string> reason) {
  std::string approval_id;
  std::string stream_id;
  if (const auto* asked = request.kind.get_if<events::ApprovalRequested>()) {
    approval_id = asked->approval_id;
    stream_id = asked->stream_id;
  }
  // Moves the captured strings out, so it may run only once; the conditional below evaluates a
  // single branch. `stream_id` is copied because the event itself still needs it afterwards.
  auto make = [&]<typename Decision>() {
    return Decision{.approval_id = std::move(approval_id),
                    .stream_id = stream_id,
                    .decided_by = std::move(decided_by),
                    .reason = std::move(reason)};
  };
  events::EventKind kind =
      answer == ApprovalAnswer::Granted
          ? events::EventKind(make.template operator()<events::ApprovalGranted>())
          : events::EventKind(make.template operator()<events::ApprovalDenied>());
  // The event goes on the stream named in the request's payload, not on whichever stream the
  // request event was read from.
  auto event = events::Event::create(stream_id, std::move(kind), std::string(kChannelSource));
  event.correlation_id = request.correlation_id;
  return event;
}

}  // namespace kavo::approval
