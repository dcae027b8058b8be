// Where `serve` left each pipeline it serves: the global row up to which
// every request of that pipeline has been claimed by a run. Kept in the store,
// so that the next start catches up the requests after it that no run claimed:
// those recorded while no serve ran, and those still waiting when it stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/store/event_store.hpp"
#include "handlers/event_router.hpp"
#include "handlers/request_window.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"

namespace kavo::cli {

// The window a router starts over: each served pipeline after its remembered
// row, a pipeline with none (or one past the log's end) after `head`.
[[nodiscard]] boost::asio::awaitable<handlers::RequestWindow> serve_window(
    events::store::EventStorePtr store, handlers::ServedSet served,
    const std::vector<std::string>& pipelines, std::uint64_t head);

// Remembers the router's progress for `pipelines`: at begin(), then about
// once a second while it changes, and a last time at finish().
class ServePositions {
 public:
  ServePositions(events::store::EventStorePtr store,
                 std::shared_ptr<const handlers::EventRouter> router,
                 handlers::RequestWindow window, std::vector<std::string> pipelines);
  ServePositions(const ServePositions&) = delete;
  ServePositions& operator=(const ServePositions&) = delete;

  // Notes where the router starts, so that a serve killed at once still
  // leaves its starting point, then keeps noting on `executor`.
  boost::asio::awaitable<void> begin(boost::asio::any_io_executor executor);

  // Stops the periodic note and records the position the router ended at.
  boost::asio::awaitable<void> finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<util::JoinHandle> keeper_;
};

}  // namespace kavo::cli
