/*
 * Ties requests to this process's identity from current_request_owner(). Both functions succeed
 * without touching the store when the store pointer or that identity is missing, so callers need
 * no check of their own.
 */
#include "events/store/own_request.hpp"

namespace kavo::events::store {

boost::asio::awaitable<std::expected<void, StoreError>> record_own_request(EventStorePtr store,
                                                                           std::string request_id) {
  const auto& owner = current_request_owner();
  if (!store || !owner) co_return std::expected<void, StoreError>{};
  co_return co_await store->record_request_owner(std::move(request_id), *owner);
}

boost::asio::awaitable<std::expected<void, StoreError>> forget_own_request(EventStorePtr store,
                                                                           std::string request_id) {
  const auto& owner = current_request_owner();
  if (!store || !owner) co_return std::expected<void, StoreError>{};
  // The store's answer is a bool; it is dropped here, and just a failure reaches the caller.
  auto forgot = co_await store->forget_request_owner(std::move(request_id), *owner);
  if (!forgot) co_return std::unexpected(std::move(forgot.error()));
  co_return std::expected<void, StoreError>{};
}

}  // namespace kavo::events::store
