/*
 * Turns approval requests from the event bus into questions for the MCP client and records each
 * outcome as a decision. The listener spawns a separate task per event, so a person slow to answer
 * one approval holds up no other. A task starts from Denied and moves to Granted only on an
 * explicit approval, so a client without elicitation, a failed request and a malformed reply all
 * end as a recorded denial.
 */
#include "mcp_server/elicitation.hpp"

#include <utility>

#include "approval/answer_rule.hpp"
#include "approval/decision.hpp"

namespace kavo::mcp_server {
namespace {

// The result points into `event`, so the event must outlive it. The subscription filter and
// request_elicitation both use this test, so they agree on what belongs to a channel.
const events::ApprovalRequested* addressed(const events::Event& event, std::string_view channel) {
  const auto* request = event.kind.get_if<events::ApprovalRequested>();
  return request && request->channel == channel ? request : nullptr;
}

// Grant exactly when the person accepted and chose "approve".
bool approves(const nlohmann::json& result) {
  // Each shape is tested before it is read, so a malformed reply is a refusal and not an
  // exception. An accepted form whose decision is "deny" passes every check but the last.
  if (!result.is_object()) return false;
  auto action = result.find("action");
  if (action == result.end() || *action != "accept") return false;
  auto content = result.find("content");
  if (content == result.end() || !content->is_object()) return false;
  auto decision = content->find("decision");
  return decision != content->end() && *decision == "approve";
}

asio::awaitable<void> listen(std::string name, std::shared_ptr<ClientLink> link,
                             events::EventBusPtr bus, events::Subscription subscription,
                             asio::any_io_executor executor) {
  // `name`, `link` and `bus` are copied for each task because the next round needs them again; the
  // event is moved, as only its task uses it.
  while (auto event = co_await subscription.recv()) {
    (void)util::spawn(executor, request_elicitation(name, link, bus, std::move(*event)));
  }
}

}  // namespace

nlohmann::json elicitation_params(const std::string& description,
                                  const std::optional<std::string>& explanation) {
  const std::string message =
      explanation ? description + "\n\nReason: " + *explanation : description;
  return {{"message", message},
          {"requestedSchema",
           {{"type", "object"},
            {"properties",
             {{"decision",
               {{"type", "string"},
                {"enum", {"approve", "deny"}},
                {"description", "Approve or deny the requested action"}}}}},
            {"required", {"decision"}}}}};
}

asio::awaitable<void> request_elicitation(std::string channel, std::shared_ptr<ClientLink> link,
                                          events::EventBusPtr bus, events::SharedEvent request) {
  // `asked` points into the event that `request` holds in this coroutine's frame, which keeps it
  // valid across the waits below.
  const auto* asked = addressed(*request, channel);
  if (!asked) co_return;
  approval::ApprovalAnswer answer = approval::ApprovalAnswer::Denied;
  std::optional<std::string> reason;
  // Unset, meaning no `initialize` with params was seen, counts the same as declared absent.
  if (!link->client_elicitation().value_or(false)) {
    reason = "client_no_elicitation";
  } else {
    auto outcome = co_await link->request(
        "elicitation/create", elicitation_params(asked->description, asked->explanation));
    // Only a failed exchange gets a reason: a closed link gives "elicitation_failed: mcp client
    // link closed", while a person's refusal stays Denied with no reason.
    if (!outcome) {
      reason = "elicitation_failed: " + outcome.error();
    } else if (approves(*outcome)) {
      answer = approval::ApprovalAnswer::Granted;
    }
  }
  auto decision =
      approval::approval_answer(*request, answer, "mcp_elicitation:" + channel, std::move(reason));
  // Tried again while the log is locked; one stored first (the requester's
  // timeout) stands. One the log will not take leaves the requester to its
  // own timeout, and is said where this server reports: its standard error.
  auto decided =
      co_await approval::record_decision(std::move(bus), std::move(decision), asked->approval_id);
  if (!decided) {
    events::report_on_standard_error("kavo: " + decided.error() +
                                     "; the client's answer is not recorded\n");
  }
}

StartedChannel start_elicitation_channel(std::string name, std::shared_ptr<ClientLink> link,
                                         events::EventBusPtr bus, asio::any_io_executor executor) {
  // Subscribing comes before the listener is spawned and before answer_as announces the channel,
  // so an asker that learns of the channel finds it already subscribed.
  auto subscription = bus->subscribe_own_where(
      [name](const events::Event& event) { return addressed(event, name) != nullptr; });
  auto listener =
      util::spawn(executor, listen(name, std::move(link), bus, std::move(subscription), executor));
  auto presence = bus->answer_as(name);
  return StartedChannel{std::move(name), std::move(listener), std::move(presence)};
}

}  // namespace kavo::mcp_server
