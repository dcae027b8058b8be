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

}  // namespace kavo::events::store
