/*
 * Turns an approval mode into running channels and back into nothing: a word is parsed to a mode,
 * the mode decides which channels start, and the list of running ones is handed to the caller. The
 * caller owns that list and passes it to stop_channels when done.
 */
#include "channel_start.hpp"

#include <iostream>

#include "approval/build_channels.hpp"
#include "approval/terminal_channel.hpp"

namespace kavo::probe {

std::optional<ApprovalMode> parse_approval_mode(const std::string& word) {
  if (word == "none") return ApprovalMode::none;
  if (word == "terminal") return ApprovalMode::terminal;
  if (word == "project") return ApprovalMode::project;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<approval::RunningChannel>, std::string>>
start_approval_channels(ApprovalMode mode, const config::LoadedProject& project,
                        events::EventBusPtr bus) {
  std::vector<approval::RunningChannel> running;
  if (mode == ApprovalMode::terminal) {
    auto started = co_await approval::TerminalChannel::create()->start(bus);
    if (started) running.push_back(std::move(*started));
    co_return running;
  }
  // Mode none ends here with an empty list, which is a success and not an error.
  if (mode != ApprovalMode::project) co_return running;
  auto built = co_await approval::build_approval_channels(project.config.approvals, bus);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // A channel that fails to start does not fail the call: it is reported here and the ones that
  // did start are still returned.
  for (const auto& [name, why] : built->failed) {
    std::cerr << "approval channel '" << name << "' failed to start: " << why << std::endl;
  }
  co_return std::move(built->running);
}

std::optional<std::string> default_approval_channel(ApprovalMode mode,
                                                    const config::LoadedProject& project) {
  if (mode == ApprovalMode::terminal) return std::string("terminal");
  if (mode == ApprovalMode::project) return project.config.default_approval_channel;
  return std::nullopt;
}

boost::asio::awaitable<void> stop_channels(StartedChannels channels) {
  // Shutdowns run one after another, each awaited before the next begins. The channels are moved
  // from, which is why the parameter is taken by value and lives in the coroutine.
  for (auto& channel : channels.approvals) co_await std::move(channel).shutdown();
  if (channels.reasoning) co_await std::move(*channels.reasoning).shutdown();
}

}  // namespace kavo::probe
