#include "approval/terminal_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "approval/answer_rule.hpp"
#include "approval/decision.hpp"
#include "approval/terminal_prompt.hpp"
#include "util/yaml/value_describe.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> terminal_approval_prompt(events::SharedEvent request, std::string name,
                                               util::TerminalPtr terminal,
                                               events::EventBusPtr bus) {
  const auto& asked = *request->kind.get_if<events::ApprovalRequested>();
  auto guard = co_await terminal->prompt_lock().lock();
  bool granted = false;
  try {
    granted = co_await prompt_terminal_approval(*terminal, asked.description, asked.explanation);
  } catch (...) {
    granted = false;  // a prompt that failed denies
  }
  auto answer = approval_answer(
      *request, granted ? ApprovalAnswer::Granted : ApprovalAnswer::Denied, "terminal:" + name);
  // One that came first (the asker's timeout, another channel) stands. One
  // the log will not take is the person's to know of: the request then waits
  // for its asker's timeout.
  auto decided = co_await record_decision(std::move(bus), std::move(answer), asked.approval_id);
  if (!decided) terminal->write_banner(not_recorded_line(decided.error()));
}

asio::awaitable<void> terminal_approval_loop(std::string name, events::Subscription requests,
                                             util::TerminalPtr terminal, events::EventBusPtr bus,
                                             std::shared_ptr<util::OneShot> stop) {
  co_await prompt_each_request(
      std::move(requests), std::move(stop), [&](events::SharedEvent request) {
        return terminal_approval_prompt(std::move(request), name, terminal, bus);
      });
}

}  // namespace

TerminalChannel::TerminalChannel(std::string name, util::TerminalPtr terminal)
    : name_(std::move(name)), terminal_(std::move(terminal)) {}

std::unique_ptr<TerminalChannel> TerminalChannel::create(util::TerminalPtr terminal) {
  return std::make_unique<TerminalChannel>("terminal", std::move(terminal));
}

asio::awaitable<std::expected<RunningChannel, std::string>> TerminalChannel::start(
    events::EventBusPtr bus) {
  // Only this channel's requests take a place in the queue; the exact name,
  // case and blanks included. Requests of other processes (the store watcher
  // brings them) are theirs to ask: only the asker can act on the answer.
  auto requests = bus->subscribe_own_where([name = name_](const events::Event& event) {
    const auto* asked = event.kind.get_if<events::ApprovalRequested>();
    return asked != nullptr && asked->channel == name;
  });
  auto executor = co_await asio::this_coro::executor;
  RunningChannel running{name_, {}, std::nullopt, bus->answer_as(name_), std::nullopt};
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return terminal_approval_loop(name_, std::move(requests), terminal_, bus, std::move(stop));
  }));
  co_return running;
}

std::expected<void, std::string> read_terminal_channel_config(const util::YamlValue& entry) {
  const util::YamlValue* name = entry.untagged().find("name");
  if (name == nullptr || name->untagged().is_null() || name->untagged().is_string()) return {};
  return std::unexpected(util::yaml_invalid_type(*name, "a string"));
}

std::expected<ApprovalChannelPtr, std::string> TerminalChannelFactory::build(
    std::string name, util::YamlValue entry) const {
  if (auto read = read_terminal_channel_config(entry); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return std::make_unique<TerminalChannel>(std::move(name), terminal_);
}

}  // namespace kavo::approval
