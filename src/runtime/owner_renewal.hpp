// A live process says so: while it runs, it renews its open claims and owner
// records in the store every few seconds, so that a process that cannot look
// at it in /proc (another pid namespace) keeps taking its runs and requests
// for its own, and takes them over once the renewals stop.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "events/store/event_store.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::runtime {

class OwnerRenewal {
 public:
  // Starts renewing every `every` on `executor` for as long as the handle
  // lives and the store does; a process that cannot tell who it is
  // (events::store::current_request_owner) records nothing and renews nothing.
  [[nodiscard]] static std::shared_ptr<OwnerRenewal> start(
      events::store::EventStorePtr store, boost::asio::any_io_executor executor,
      std::chrono::milliseconds every = events::store::owner_renewal_interval());

  ~OwnerRenewal();
  OwnerRenewal(const OwnerRenewal&) = delete;
  OwnerRenewal& operator=(const OwnerRenewal&) = delete;

 private:
  OwnerRenewal() = default;

  std::shared_ptr<util::OneShot> stop_ = std::make_shared<util::OneShot>();
};

}  // namespace kavo::runtime
