// The terminal channel: asks the person at the terminal. For each request
// addressed to its name it shows a banner, reads one line and publishes the
// answer. The same object started with start_reasoning answers `ask:` steps.
//
// Every prompt, of any terminal channel, takes the terminal's one prompt lock
// from before its banner until its answer is published, so prompts never
// overlap and a line typed for one cannot answer another.
#pragma once

#include <memory>
#include <string>

#include "approval/approval_channel.hpp"
#include "approval/channel_factory.hpp"
#include "util/terminal/terminal.hpp"

namespace kavo::approval {

class TerminalChannel final : public ApprovalChannel {
 public:
  TerminalChannel(std::string name, util::TerminalPtr terminal);

  // The default channel: named "terminal", on the process's terminal.
  static std::unique_ptr<TerminalChannel> create(
      util::TerminalPtr terminal = util::process_terminal());

  const std::string& name() const override { return name_; }
  // Never fails.
  boost::asio::awaitable<std::expected<RunningChannel, std::string>> start(
      events::EventBusPtr bus) override;
  // Answers the ReasoningRequested events addressed to the name (defined with
  // the reasoning channel). Never fails.
  boost::asio::awaitable<RunningChannel> start_reasoning(events::EventBusPtr bus);

 private:
  std::string name_;
  util::TerminalPtr terminal_;
};

// The `approvals:` entry type "terminal": `name` is its only key of its own
// (taken by the registry), every other key is ignored.
class TerminalChannelFactory final : public ApprovalChannelFactory {
 public:
  explicit TerminalChannelFactory(util::TerminalPtr terminal = util::process_terminal())
      : terminal_(std::move(terminal)) {}
  std::string_view type_name() const override { return "terminal"; }
  std::expected<ApprovalChannelPtr, std::string> build(std::string name,
                                                       util::YamlValue entry) const override;

 private:
  util::TerminalPtr terminal_;
};

// Reads the entry as the terminal channel's settings: the one check is that
// `name`, when present and not null, is a string.
[[nodiscard]] std::expected<void, std::string> read_terminal_channel_config(
    const util::YamlValue& entry);

}  // namespace kavo::approval
