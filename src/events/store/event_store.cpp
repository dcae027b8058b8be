#include "events/store/event_store.hpp"

namespace kavo::events::store {

StoreTask<ChainCheck> EventStore::check_chain(std::string stream_id) {
  auto verified = co_await verify_chain(stream_id);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // Once the chain has begun every later row must verify, so whatever the
  // check passed over predates it.
  auto total = co_await count(std::move(stream_id), std::nullopt);
  if (!total) co_return std::unexpected(std::move(total.error()));
  co_return ChainCheck{*verified, *total > *verified ? *total - *verified : 0};
}

StoreTask<std::vector<StoredEventJson>> EventStore::read_all_json_with_global_seq(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  auto events = co_await read_all_with_global_seq(from_global_seq, limit);
  if (!events) co_return std::unexpected(std::move(events.error()));
  std::vector<StoredEventJson> texts;
  texts.reserve(events->size());
  for (const auto& [global, event] : *events) {
    texts.push_back({global, std::string(event.kind.kind_tag()), event.to_json_text()});
  }
  co_return texts;
}

}  // namespace kavo::events::store
