// Approval channels: plugin instances that answer the approval requests
// addressed to them by name (see answer_rule.hpp for the exchange). A channel
// is built from its `approvals:` entry, started once on the bus, and from then
// on lives as its running tasks; the channel object itself is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/bus.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"

namespace kavo::approval {

// One long-running task of a channel and the signal that asks it to end.
struct ChannelTask {
  std::shared_ptr<util::OneShot> stop;
  util::JoinHandle handle;
};

// Until `stop` is set or the bus is gone, spawns `prompt(request)` for each
// request on its own: a prompt outlives the channel's shutdown.
template <typename Prompt>
boost::asio::awaitable<void> prompt_each_request(events::Subscription requests,
                                                 std::shared_ptr<util::OneShot> stop,
                                                 Prompt prompt) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto next = co_await (requests.recv() || stop->wait());
    if (next.index() == 1) co_return;
    auto& request = std::get<0>(next);
    if (!request) co_return;
    (void)util::spawn(executor, prompt(std::move(*request)));
  }
}

// Spawns `body(stop)` on `executor` with a fresh stop signal.
template <typename Body>
ChannelTask spawn_channel_task(boost::asio::any_io_executor executor, Body body) {
  auto stop = std::make_shared<util::OneShot>();
  auto handle = util::spawn(std::move(executor), body(stop));
  return ChannelTask{std::move(stop), std::move(handle)};
}

struct RunningChannel {
  std::string name;
  std::vector<ChannelTask> tasks;
  // The bound address of a channel that listens ("127.0.0.1:40123", "[::1]:40123").
  std::optional<std::string> listening;
  // Held while the channel runs, so this process's askers know it answers
  // under its name here (EventBus::answer_as). A channel that waits for its
  // address holds its own once it listens.
  std::shared_ptr<void> presence;
  // A line for standard error about how the channel started (one waiting
  // for its address says so).
  std::optional<std::string> notice;

  // Asks every task to end, then waits for each in order. Prompts a channel
  // spawned for single requests are not its tasks and go on.
  boost::asio::awaitable<void> shutdown() &&;
};

// What a channel does when its listening address is in use: fail to start,
// or (under `serve`) wait for the address and run once it is free.
enum class BusyAddress { Fail, Wait };

class ApprovalChannel {
 public:
  virtual ~ApprovalChannel() = default;
  // Requests whose `channel` equals this name are the channel's.
  virtual const std::string& name() const = 0;
  // Subscribes and starts the channel's tasks, or says why it cannot run.
  virtual boost::asio::awaitable<std::expected<RunningChannel, std::string>> start(
      events::EventBusPtr bus) = 0;
};

using ApprovalChannelPtr = std::unique_ptr<ApprovalChannel>;

// What a start-up replay did with the requests left pending by earlier runs.
struct ReplayOutcome {
  std::vector<std::string> expired;      // answered as too old, in answer order
  std::vector<std::string> redelivered;  // handed to the running channels again
  std::vector<std::string> live;         // asked by a process that still runs: left alone
};

}  // namespace kavo::approval
