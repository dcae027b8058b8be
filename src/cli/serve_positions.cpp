/*
 * Keeps the stored serve positions in step with the router. serve_window reads them to build the
 * window a router starts over; ServePositions then writes them back through State::note while that
 * router runs. begin() must come before finish(), and finish() while the store still works,
 * because it writes once more.
 */
#include "cli/serve_positions.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace kavo::cli {
namespace {

constexpr std::chrono::seconds kNoteEvery{1};

}  // namespace

// Owned jointly by ServePositions and the keeper coroutine, so the keeper's data stays valid for
// as long as it runs.
struct ServePositions::State {
  events::store::EventStorePtr store;
  std::shared_ptr<const handlers::EventRouter> router;
  handlers::RequestWindow window;
  std::vector<std::string> pipelines;
  util::OneShot stop;
  std::uint64_t noted = 0;
  bool any_noted = false;

  std::map<std::string, std::uint64_t> positions() const {
    std::map<std::string, std::uint64_t> at;
    const std::uint64_t handled = router->handled_up_to();
    // A position never falls below the window's start: with 40 handled and a start of 55, 55 is
    // written.
    for (const auto& name : pipelines) at[name] = std::max(handled, window.after_of(name));
    return at;
  }

  // A failed note keeps the older position: the next start then looks at more
  // requests than it must, and runs only those without a claim.
  boost::asio::awaitable<void> note() {
    const std::uint64_t handled = router->handled_up_to();
    if (any_noted && handled == noted) co_return;
    if (co_await store->remember_serve_positions(positions())) {
      noted = handled;
      any_noted = true;
    }
  }
};

boost::asio::awaitable<handlers::RequestWindow> serve_window(
    events::store::EventStorePtr store, handlers::ServedSet served,
    const std::vector<std::string>& pipelines, std::uint64_t head) {
  handlers::RequestWindow window;
  window.served = std::move(served);
  window.after = head;
  auto remembered = co_await store->serve_positions();
  if (!remembered) co_return window;
  for (const auto& name : pipelines) {
    auto found = remembered->find(name);
    // A remembered row of 90 in a log that ends at 70 becomes 70, so new requests are not skipped.
    if (found != remembered->end()) window.after_for[name] = std::min(found->second, head);
  }
  co_return window;
}

ServePositions::ServePositions(events::store::EventStorePtr store,
                               std::shared_ptr<const handlers::EventRouter> router,
                               handlers::RequestWindow window, std::vector<std::string> pipelines)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->router = std::move(router);
  state_->window = std::move(window);
  state_->pipelines = std::move(pipelines);
}

boost::asio::awaitable<void> ServePositions::begin(boost::asio::any_io_executor executor) {
  co_await state_->note();
  // The state is a parameter, not a capture: the coroutine outlives this temporary lambda, and its
  // frame keeps parameters but not captures.
  keeper_ = util::spawn(executor, [](std::shared_ptr<State> state) -> boost::asio::awaitable<void> {
    while (!co_await state->stop.wait_for(kNoteEvery)) co_await state->note();
  }(state_));
}

boost::asio::awaitable<void> ServePositions::finish() {
  state_->stop.set();
  // The keeper has ended before the last note, so two notes never overlap on `noted`.
  if (keeper_) co_await keeper_->join();
  co_await state_->note();
}

}  // namespace kavo::cli
