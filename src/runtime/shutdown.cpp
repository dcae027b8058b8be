#include "runtime/shutdown.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "util/cancellation/timed_join.hpp"

namespace kavo::runtime {

boost::asio::awaitable<void> stop_plugins(std::vector<connectors::PluginHandle> handles,
                                          std::chrono::steady_clock::duration join_limit) {
  // One limit for all, counted from the first cancel, so plugins slow to stop
  // do not add up their waits. Each is given a moment before the next is
  // cancelled: plugins that stop at once stop in list order.
  const auto deadline = std::chrono::steady_clock::now() + join_limit;
  const auto left = [deadline] {
    return std::max(deadline - std::chrono::steady_clock::now(),
                    std::chrono::steady_clock::duration::zero());
  };
  std::vector<util::JoinHandle> slow;
  for (auto& handle : handles) {
    handle.cancel.cancel();
    // A task that ended with a failure is as done as one that ended well.
    if (!co_await util::join_within(handle.task, std::min(left(), kPluginStopMoment)))
      slow.push_back(handle.task);
  }
  for (const auto& task : slow) (void)co_await util::join_within(task, left());
}

namespace {

boost::asio::awaitable<void> stop_listed_plugins(std::shared_ptr<connectors::PluginHandleList> list,
                                                 std::chrono::steady_clock::duration join_limit) {
  if (!list) co_return;
  std::vector<connectors::PluginHandle> taken;
  {
    // Held only while the list is moved out, never across a wait.
    std::lock_guard lock(list->mutex);
    taken.swap(list->handles);
  }
  co_await stop_plugins(std::move(taken), join_limit);
}

boost::asio::awaitable<void> stop_mcp_registry(mcp::McpRegistryPtr registry,
                                               std::chrono::steady_clock::duration grace) {
  if (registry) co_await registry->shutdown(grace);
}

}  // namespace

boost::asio::awaitable<void> shutdown_plugins(const Runtime& runtime,
                                              std::chrono::steady_clock::duration join_limit) {
  return stop_listed_plugins(runtime.plugin_handles, join_limit);
}

boost::asio::awaitable<void> shutdown_mcp_servers(const Runtime& runtime,
                                                  std::chrono::steady_clock::duration grace) {
  return stop_mcp_registry(runtime.mcp_registry, grace);
}

boost::asio::awaitable<void> Runtime::shutdown_plugins() const {
  return stop_listed_plugins(plugin_handles, kPluginJoinLimit);
}

boost::asio::awaitable<void> Runtime::shutdown_mcp_servers() const {
  return stop_mcp_registry(mcp_registry, kMcpShutdownGrace);
}

boost::asio::awaitable<void> Runtime::shutdown() const {
  // The handles are taken now, so the runtime may go before the awaits end.
  auto list = plugin_handles;
  auto registry = mcp_registry;
  co_await stop_listed_plugins(std::move(list), kPluginJoinLimit);
  co_await stop_mcp_registry(std::move(registry), kMcpShutdownGrace);
}

}  // namespace kavo::runtime
