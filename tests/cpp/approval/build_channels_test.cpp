/*
 * Runs lists of configuration entries through build_approval_channels and compares three results:
 * the channels that run, those that failed to start, and the error that refuses the section. A
 * test factory supplies a channel type that builds but cannot start, which separates a failed
 * start from a bad configuration. Each case goes through the fixture's coroutine runner, and
 * running channels are shut down before the outcome is returned.
 */
#include <gtest/gtest.h>

#include "approval/build_channels.hpp"
#include "channel_fixture.hpp"

namespace kavo::approval {
namespace {

using namespace testing;
using util::YamlValue;

YamlValue text(std::string s) {
  return YamlValue::string(std::move(s));
}

// Pairs keep their order, and values may be of any kind, which lets a case give a wrongly typed
// name or type.
YamlValue mapping(std::vector<std::pair<std::string, YamlValue>> entries) {
  util::YamlMapping map;
  for (auto& [key, value] : entries) map.push_back({text(key), std::move(value)});
  return YamlValue::mapping(std::move(map));
}

// A channel type whose start always fails.
class FailingChannel final : public ApprovalChannel {
 public:
  explicit FailingChannel(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  // Reports the failure as a value, not an exception. The text must match the "failed" column of
  // the table below.
  asio::awaitable<std::expected<RunningChannel, std::string>> start(events::EventBusPtr) override {
    co_return std::unexpected("failed to bind 127.0.0.1:1: address in use");
  }

 private:
  std::string name_;
};

class FailingFactory final : public ApprovalChannelFactory {
 public:
  std::string_view type_name() const override { return "failing"; }
  // Ignores the configuration and succeeds, so the failure can only come from start.
  std::expected<ApprovalChannelPtr, std::string> build(std::string name, YamlValue) const override {
    return std::make_unique<FailingChannel>(std::move(name));
  }
};

// Either error is set and both lists stay empty, or error is empty and the lists tell how each
// entry ended.
struct Outcome {
  std::vector<std::string> running;
  std::vector<std::pair<std::string, std::string>> failed;
  std::string error;
};

class BuildChannelsTest : public ChannelFixture {
 protected:
  Outcome build(std::vector<YamlValue> entries) {
    // The lambda is called at once, and its captures live in a temporary closure that lasts until
    // the end of this return statement. The coroutine therefore has to finish inside run, which it
    // does, as run hands back its result.
    return run([&]() -> asio::awaitable<Outcome> {
      // Only the failing type is passed in, yet the table expects "terminal" to work, so that type
      // has to be known without being listed here.
      auto built = co_await build_approval_channels(std::move(entries), bus_,
                                                    {std::make_shared<FailingFactory>()});
      Outcome outcome;
      if (!built) {
        outcome.error = built.error();
        co_return outcome;
      }
      for (auto& channel : built->running) {
        // The name is copied before shutdown, which is called on an rvalue and so may consume the
        // channel.
        outcome.running.push_back(channel.name);
        co_await std::move(channel).shutdown();
      }
      outcome.failed = built->failed;
      co_return outcome;
    }());
  }
};

TEST_F(BuildChannelsTest, SectionTable) {
  // Without a name the key is left out altogether. The name is a YamlValue and not a string, so
  // that a case can pass the integer 7.
  const auto terminal = [](std::optional<YamlValue> name) {
    std::vector<std::pair<std::string, YamlValue>> keys{{"type", text("terminal")}};
    if (name) keys.emplace_back("name", *name);
    return mapping(std::move(keys));
  };
  struct Case {
    const char* what;
    std::vector<YamlValue> entries;
    std::vector<std::string> running;
    std::vector<std::pair<std::string, std::string>> failed;
    std::string error;
  };
  const std::string dup = "approvals: duplicate plugin name 'ops' in section";
  // An entry without a name runs under its type, "terminal". In "duplicate with invalid config"
  // the second entry's bad name is reported, not a repeat, so configuration errors come before the
  // duplicate check. The last row expects no section error: "tg" is listed as failed while
  // "terminal" still runs.
  const Case cases[] = {
      {"empty", {}, {}, {}, ""},
      {"no name", {terminal(std::nullopt)}, {"terminal"}, {}, ""},
      {"two names, extra keys ignored",
       {terminal(text("ops")),
        mapping({{"type", text("terminal")}, {"name", text("desk")}, {"color", text("red")}})},
       {"ops", "desk"},
       {},
       ""},
      {"a name that is no text",
       {terminal(YamlValue::integer(7))},
       {},
       {},
       "approvals: invalid config for 'terminal' (type 'terminal'): invalid type: integer `7`, "
       "expected a string"},
      {"duplicate", {terminal(text("ops")), terminal(text("ops"))}, {}, {}, dup},
      {"duplicate with invalid config",
       {terminal(std::nullopt), terminal(YamlValue::integer(7))},
       {},
       {},
       "approvals: invalid config for 'terminal' (type 'terminal'): invalid type: integer `7`, "
       "expected a string"},
      {"webhook",
       {mapping({{"type", text("webhook")}})},
       {},
       {},
       "approvals: unknown plugin type 'webhook'"},
      {"type with capitals",
       {mapping({{"type", text("Terminal")}})},
       {},
       {},
       "approvals: unknown plugin type 'Terminal'"},
      {"not a mapping",
       {text("terminal")},
       {},
       {},
       "approvals: plugin entry must be a YAML mapping"},
      {"no type",
       {mapping({{"name", text("x")}})},
       {},
       {},
       "approvals: plugin entry is missing the 'type' discriminator"},
      {"type not text",
       {mapping({{"type", YamlValue::integer(5)}})},
       {},
       {},
       "approvals: plugin entry 'type' must be a string"},
      {"a failing start beside a good one",
       {mapping({{"type", text("failing")}, {"name", text("tg")}}), terminal(std::nullopt)},
       {"terminal"},
       {{"tg", "failed to bind 127.0.0.1:1: address in use"}},
       ""},
  };
  for (const auto& c : cases) {
    // The cases are const and build takes its entries by value, so each run works on a copy.
    const Outcome outcome = build(c.entries);
    // All three fields are compared in every case, so an error row also proves that nothing was
    // started or listed as failed.
    EXPECT_EQ(outcome.error, c.error) << c.what;
    EXPECT_EQ(outcome.running, c.running) << c.what;
    EXPECT_EQ(outcome.failed, c.failed) << c.what;
  }
}

}  // namespace
}  // namespace kavo::approval
