/*
 * Fits approval events to the generic replay: small functions pick out ids, match answers to
 * requests and deny what has expired, and `approval_rules` bundles them for `replay_pending`. Both
 * entry points use the same rules and differ only in the pass they ask for. Denials go through
 * `publish_decision`, so a replay cannot overrule an answer that came first.
 */
#include "approval/replay.hpp"

#include "approval/answer_rule.hpp"
#include "approval/decision.hpp"
#include "approval/replay_core.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

std::optional<std::string> approval_request_id(const events::Event& event) {
  if (const auto* asked = event.kind.get_if<events::ApprovalRequested>()) return asked->approval_id;
  return std::nullopt;
}

// Gives the id by payload alone, without looking at the source; whether the answer counts is left
// to `settles_approval`.
std::optional<std::string> answered_approval_id(const events::Event& event) {
  if (const auto* granted = event.kind.get_if<events::ApprovalGranted>()) {
    return granted->approval_id;
  }
  if (const auto* denied = event.kind.get_if<events::ApprovalDenied>()) return denied->approval_id;
  return std::nullopt;
}

// `request` must be an `ApprovalRequested`, as the payload pointer is dereferenced unchecked.
// Matching ids are not enough: an answer from an unknown source leaves the request pending.
bool settles_approval(const events::Event& answer, const events::Event& request) {
  const auto& asked = *request.kind.get_if<events::ApprovalRequested>();
  return accepted_answer(answer, asked.approval_id, asked.stream_id).has_value();
}

// `request` is held by reference across the suspension, so the caller must keep it alive until
// this finishes.
asio::awaitable<bool> deny_expired(events::EventBusPtr bus, const events::Event& request,
                                   std::string reason) {
  auto denial = approval_answer(request, ApprovalAnswer::Denied, std::string(kOrchestratorSource),
                                std::move(reason));
  // `approval_answer` stamps the channel source; it is replaced because no channel gave this
  // denial. `accepted_answer` takes either source.
  denial.source = std::string(kOrchestratorSource);
  const auto& asked = *request.kind.get_if<events::ApprovalRequested>();
  auto decided = co_await publish_decision(std::move(bus), std::move(denial), asked.approval_id);
  // True only when this denial decided the request; a store error and an earlier answer both give
  // false.
  co_return decided && *decided;
}

// The tags name the three kinds the functions below understand: one request and its two possible
// answers.
ReplayRules approval_rules() {
  return ReplayRules{
      .kind_tags = {"approval_requested", "approval_granted", "approval_denied"},
      .request_id = approval_request_id,
      .answered_id = answered_approval_id,
      .settles = settles_approval,
      .expire = deny_expired,
      .error_prefix = "approval replay: tail: ",
      .channel = [](const events::Event& event) -> std::optional<std::string> {
        // Gives the name of the channel the request is addressed to, or nothing for other events.
        if (const auto* asked = event.kind.get_if<events::ApprovalRequested>()) {
          return asked->channel;
        }
        return std::nullopt;
      },
      .other_request_tags = {"reasoning_requested"},
      .other_request_id = [](const events::Event& event) -> std::optional<std::string> {
        // Lets the note sweep recognise reasoning requests, so that their notes are not taken for
        // those of approvals that never reached the log.
        if (const auto* asked = event.kind.get_if<events::ReasoningRequested>()) {
          return asked->request_id;
        }
        return std::nullopt;
      },
  };
}

}  // namespace

asio::awaitable<std::expected<ReplayOutcome, std::string>> replay_pending_approvals(
    events::EventBusPtr bus, std::chrono::milliseconds timeout) {
  co_return co_await replay_pending(std::move(bus), timeout, approval_rules(), ReplayPass::Full);
}

asio::awaitable<std::expected<ReplayOutcome, std::string>> deny_unawaited_approvals(
    events::EventBusPtr bus, std::chrono::milliseconds timeout) {
  // Takes the same rules as the full replay, so both judge by the same answers and deny in the
  // same way.
  co_return co_await replay_pending(std::move(bus), timeout, approval_rules(),
                                    ReplayPass::DecideOnly);
}

}  // namespace kavo::approval
