// Probe commands of the event bus and the store watcher. Each opens the store
// file named on the command line and runs a bus and a watcher (100 ms pause,
// pages of 256, at most 16 full pages back to back) on a current-thread runtime.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/store/watcher.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/async/oneshot.hpp"

namespace kavo::probe {
namespace {

using events::EventBus;
using events::EventBusPtr;
using events::Subscription;
using events::store::EventStorePtr;
using events::store::StoreBackend;
using events::store::StoreWatcher;
using events::store::WatcherSettings;
using namespace std::chrono_literals;

const WatcherSettings kServeSettings{
    .poll_interval = 100ms, .page_size = 256, .max_full_pages = 16};

std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void print_event(const events::Event& event) {
  std::cout << event.id.to_string() << ' ' << event.kind.kind_tag() << ' ' << event.sequence << '\n'
            << std::flush;
}

asio::awaitable<void> watch_for(asio::any_io_executor executor, EventStorePtr store,
                                EventBusPtr bus, Subscription& subscription,
                                std::chrono::milliseconds duration) {
  auto watcher = StoreWatcher::start(executor, store, bus, kServeSettings, [](std::uint64_t at) {
    std::cerr << "started " << at << '\n' << std::flush;
  });
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    auto next = co_await subscription.recv_for(left);
    if (!next) break;
    print_event(**next);
  }
  co_await watcher.shutdown();
}

// Prints "<event id> <kind_tag> <sequence>" for each event the watcher brings
// in during MS milliseconds.
constexpr std::string_view kWatchUsage = "watch DB MS";
int watch(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kWatchUsage);
  const auto ms = parse_count(args[1]);
  if (!ms) return usage_error(kWatchUsage);
  auto store = events::store::open_store(StoreBackend::Sqlite{args[0]});
  if (!store) return fail(store.error().message());
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<EventBus>(*store);
  auto subscription = bus->subscribe();
  runtime.block_on(
      watch_for(runtime.executor(), *store, bus, subscription, std::chrono::milliseconds(*ms)));
  return 0;
}

asio::awaitable<void> count_received(Subscription& subscription, const util::OneShot& stop,
                                     std::uint64_t& count) {
  while (!stop.is_set()) {
    if (co_await subscription.recv_for(20ms)) ++count;
  }
}

asio::awaitable<int> publish_and_count(asio::any_io_executor executor, EventStorePtr store,
                                       EventBusPtr bus, std::uint64_t events) {
  auto subscription = bus->subscribe();
  auto watcher = StoreWatcher::start(executor, store, bus, kServeSettings);
  util::OneShot stop;
  std::uint64_t count = 0;
  auto reader = util::spawn(executor, count_received(subscription, stop, count));
  int status = 0;
  for (std::uint64_t i = 0; i < events; ++i) {
    auto published = co_await bus->publish(
        events::Event::create("self-publish", events::WorkflowCompleted{true}, "probe"));
    if (!published) {
      status = fail(published.error().message());
      break;
    }
  }
  // Long enough for the watcher to read every row back several times over.
  asio::steady_timer settle(executor, 1s);
  co_await settle.async_wait(asio::use_awaitable);
  stop.set();
  co_await reader.join();
  co_await watcher.shutdown();
  if (status == 0) std::cout << "received " << count << '\n';
  co_return status;
}

// Publishes N events through a bus while its watcher runs and one subscriber
// reads; prints how many events the subscriber received.
constexpr std::string_view kSelfPublishUsage = "self-publish DB N";
int self_publish(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kSelfPublishUsage);
  const auto n = parse_count(args[1]);
  if (!n) return usage_error(kSelfPublishUsage);
  auto store = events::store::open_store(StoreBackend::Sqlite{args[0]});
  if (!store) return fail(store.error().message());
  util::CurrentThreadRuntime runtime;
  auto bus = std::make_shared<EventBus>(*store);
  return runtime.block_on(publish_and_count(runtime.executor(), *store, bus, *n));
}

KAVO_PROBE_COMMAND("watch", kWatchUsage, watch);
KAVO_PROBE_COMMAND("self-publish", kSelfPublishUsage, self_publish);

}  // namespace
}  // namespace kavo::probe
