#include "events/store/own_request.hpp"

namespace kavo::events::store {

boost::asio::awaitable<void> record_own_request(EventStorePtr store, std::string request_id) {
  const auto& owner = current_request_owner();
  if (!store || !owner) co_return;
  (void)co_await store->record_request_owner(std::move(request_id), *owner);
}

boost::asio::awaitable<void> forget_own_request(EventStorePtr store, std::string request_id) {
  const auto& owner = current_request_owner();
  if (!store || !owner) co_return;
  (void)co_await store->forget_request_owner(std::move(request_id), *owner);
}

}  // namespace kavo::events::store
