#include "approval/decision.hpp"

namespace kavo::approval {

boost::asio::awaitable<std::expected<bool, events::store::StoreError>> publish_decision(
    events::EventBusPtr bus, events::Event answer, std::string request_id) {
  auto decided = co_await bus->publish_claiming(
      std::move(answer), events::store::answer_claim_key(request_id),
      events::store::ClaimStep::Record);
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  if (decided->outcome != events::store::ClaimOutcome::Claimed) co_return false;
  // A note left behind is only swept later; its removal failing changes no decision.
  (void)co_await bus->store()->forget_request_notes(std::move(request_id));
  co_return true;
}

}  // namespace kavo::approval
