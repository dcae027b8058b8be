#include "events/answer_writes.hpp"

#include <utility>

namespace kavo::events {

boost::asio::awaitable<std::optional<std::string>> record_answer(
    WriteName name, WriteTry once, std::chrono::milliseconds patience) {
  // Its own writes, with nothing to stop them but their patience; the loss
  // is said by the caller, where the answer came from.
  RunWrites writes(nullptr, nullptr, kBusyWritePause, patience);
  if (co_await writes.record(std::move(name), std::move(once))) co_return std::nullopt;
  co_return writes.lost();
}

boost::asio::awaitable<std::optional<std::string>> publish_answer(
    EventBusPtr bus, Event answer, std::chrono::milliseconds patience) {
  WriteName name = WriteName::of(answer);
  // A failed publish consumes what it was given: each try gets a copy.
  WriteTry once = [&bus,
                   &answer]() -> boost::asio::awaitable<std::expected<void, store::StoreError>> {
    auto published = co_await bus->publish(answer);
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return std::expected<void, store::StoreError>{};
  };
  co_return co_await record_answer(std::move(name), std::move(once), patience);
}

}  // namespace kavo::events
