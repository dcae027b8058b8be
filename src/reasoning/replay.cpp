/*
 * Supplies the reasoning side of a replay whose driving logic is `approval::replay_pending`. The
 * rules tell it which events ask and which answer, pair them by request id and give it a coroutine
 * for requests that have expired.
 */
#include "reasoning/replay.hpp"

#include "approval/replay_core.hpp"
#include "reasoning/reasoning_failure.hpp"

namespace kavo::reasoning {
namespace {

namespace asio = boost::asio;

// nullopt marks an event of another kind.
std::optional<std::string> reasoning_request_id(const events::Event& event) {
  if (const auto* asked = event.kind.get_if<events::ReasoningRequested>()) return asked->request_id;
  return std::nullopt;
}

std::optional<std::string> answered_request_id(const events::Event& event) {
  if (const auto* answer = event.kind.get_if<events::ReasoningAnswered>()) {
    return answer->request_id;
  }
  return std::nullopt;
}

// Any answer carrying the request id settles it.
bool settles_request(const events::Event&, const events::Event&) {
  // Neither event is examined, so an error answer settles a request just as a real one does.
  return true;
}

// `request` must hold a ReasoningRequested and outlive the wait, since `asked` refers into it.
asio::awaitable<bool> fail_expired(events::EventBusPtr bus, const events::Event& request,
                                   std::string reason) {
  const auto& asked = *request.kind.get_if<events::ReasoningRequested>();
  // A request without a correlation id gets a fresh one. No run writer is passed, so the answer
  // goes straight to the bus.
  co_await publish_reasoning_failure(std::move(bus), asked.stream_id, asked.request_id,
                                     std::move(reason),
                                     request.correlation_id.value_or(util::Uuid::new_v4()));
  co_return true;  // listed whatever the publish did
}

}  // namespace

asio::awaitable<std::expected<approval::ReplayOutcome, std::string>> replay_pending_reasoning(
    events::EventBusPtr bus, std::chrono::milliseconds timeout) {
  approval::ReplayRules rules{
      .kind_tags = {"reasoning_requested", "reasoning_answered"},
      .request_id = reasoning_request_id,
      .answered_id = answered_request_id,
      .settles = settles_request,
      .expire = fail_expired,
      .error_prefix = "reasoning replay: tail: ",
      .other_request_tags = {"approval_requested"},
      .other_request_id = [](const events::Event& event) -> std::optional<std::string> {
        // Lets the shared replay recognise approval requests and read their ids as well.
        if (const auto* asked = event.kind.get_if<events::ApprovalRequested>()) {
          return asked->approval_id;
        }
        return std::nullopt;
      },
  };
  co_return co_await approval::replay_pending(std::move(bus), timeout, std::move(rules),
                                              approval::ReplayPass::Full);
}

}  // namespace kavo::reasoning
