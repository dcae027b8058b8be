/*
 * Records answers through the store's claim step, so that one answer at most decides a request.
 * `append_decision` makes the claim; the other two add the removal of the request's notes, and
 * `record_decision` also retries.
 */
#include "approval/decision.hpp"

#include <utility>

namespace kavo::approval {

boost::asio::awaitable<std::expected<bool, events::store::StoreError>> append_decision(
    const events::EventBusPtr& bus, events::Event answer, const std::string& request_id) {
  // The claim key comes from the request id alone, so a grant and a denial of the same request
  // compete for one claim.
  auto decided = co_await bus->publish_claiming(
      std::move(answer), events::store::answer_claim_key(request_id),
      events::store::ClaimStep::Record);
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  co_return decided->outcome == events::store::ClaimOutcome::Claimed;
}

boost::asio::awaitable<std::expected<bool, events::store::StoreError>> publish_decision(
    events::EventBusPtr bus, events::Event answer, std::string request_id) {
  auto decided = co_await append_decision(bus, std::move(answer), request_id);
  // An error or a lost claim returns here with the notes untouched.
  if (!decided || !*decided) co_return decided;
  // A note left behind is only swept later; its removal failing changes no decision.
  (void)co_await bus->store()->forget_request_notes(std::move(request_id));
  co_return true;
}

boost::asio::awaitable<std::expected<bool, std::string>> record_decision(
    events::EventBusPtr bus, events::Event answer, std::string request_id,
    std::chrono::milliseconds patience) {
  bool decided = false;
  events::WriteName name = events::WriteName::of(answer);
  // Each try gets a copy: a failed publish consumes what it was given.
  events::WriteTry once =
      [&]() -> boost::asio::awaitable<std::expected<void, events::store::StoreError>> {
    auto tried = co_await append_decision(bus, answer, request_id);
    // A store error is handed back as the try's failure, whereas losing to an earlier answer
    // counts as a successful try with `decided` false, so it is not retried.
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    decided = *tried;
    co_return std::expected<void, events::store::StoreError>{};
  };
  if (auto lost = co_await events::record_answer(std::move(name), std::move(once), patience)) {
    co_return std::unexpected(std::move(*lost));
  }
  // `request_id` is moved only now, as each try reads it.
  if (decided) (void)co_await bus->store()->forget_request_notes(std::move(request_id));
  co_return decided;
}

}  // namespace kavo::approval
