/*
 * The renewing is done by a detached coroutine that shares only the stop signal with the handle.
 * It refers to the store weakly and locks it just for one renewal, so it does not keep the store
 * alive between renewals. Destroying the handle sets the signal, which ends the loop.
 */
#include "runtime/owner_renewal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kavo::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> renew_until_stopped(std::weak_ptr<events::store::EventStore> weak,
                                          events::store::RequestOwner me,
                                          std::shared_ptr<util::OneShot> stop,
                                          std::chrono::milliseconds every) {
  for (;;) {
    // The wait comes first, so the first renewal happens one interval after the start.
    if (co_await stop->wait_for(every)) co_return;
    auto store = weak.lock();
    if (!store) co_return;
    // A renewal the store refuses (busy, read-only) is tried again next time;
    // the bound others judge by is several renewals long.
    (void)co_await store->renew_owned(me);
  }
}

}  // namespace

std::shared_ptr<OwnerRenewal> OwnerRenewal::start(events::store::EventStorePtr store,
                                                  asio::any_io_executor executor,
                                                  std::chrono::milliseconds every) {
  std::shared_ptr<OwnerRenewal> renewal(new OwnerRenewal());
  const auto& me = events::store::current_request_owner();
  // A handle is returned even when nothing is started.
  if (!store || !me) return renewal;
  asio::co_spawn(executor, renew_until_stopped(store, *me, renewal->stop_, every), asio::detached);
  return renewal;
}

OwnerRenewal::~OwnerRenewal() {
  stop_->set();
}

}  // namespace kavo::runtime
