/*
 * Plays the person at a terminal: a test publishes a request on the bus, waits for its banner,
 * types a line and receives the answer as an event. Subscriptions are taken before the request is
 * published, because a subscriber gets just what is published after it joined. Reading the fake
 * terminal's screen hands over the output written since the previous read, so the fixture collects
 * the pieces in `screen_`. The tests cover which requests are prompted, one prompt at a time,
 * shutdown with a prompt open, and answers the log refuses.
 */
#include <gtest/gtest.h>

#include "approval/build_channels.hpp"
#include "approval/terminal_channel.hpp"
#include "channel_fixture.hpp"
#include "store/refusing_log.hpp"

namespace kavo::approval {
namespace {

using namespace testing;
using events::Event;

class TerminalChannelTest : public ChannelFixture {
 protected:
  // Waits until the screen shows `count` banners in all (up to a second).
  asio::awaitable<std::string> screen_after_banners(std::size_t count) {
    // The count runs over everything collected so far, so a test waiting for its second banner
    // passes 2, not 1. After 100 rounds of 10 ms the text is returned even if banners are lacking,
    // and the caller's own check has to notice.
    for (int i = 0; i < 100; ++i) {
      screen_ += term_.screen();
      std::size_t seen = 0;
      // Approval and reasoning banners both begin with a line break and "--- ", so both kinds are
      // counted.
      for (std::size_t at = 0; (at = screen_.find("\n--- ", at)) != std::string::npos; ++at) ++seen;
      if (seen >= count) break;
      co_await pause(10ms);
    }
    co_return screen_;
  }

  std::string screen_;
};

util::YamlValue entry(std::string type, std::optional<std::string> name) {
  util::YamlMapping map{
      {util::YamlValue::string("type"), util::YamlValue::string(std::move(type))}};
  // Without a name the key is left out altogether rather than set to an empty string.
  if (name) map.push_back({util::YamlValue::string("name"), util::YamlValue::string(*name)});
  return util::YamlValue::mapping(std::move(map));
}

// Only the request addressed to the exact name is prompted; the answer lies on
// the request's payload stream with its ids and correlation.
TEST_F(TerminalChannelTest, AnEntryNamedOpsAnswersOnlyRequestsForOps) {
  plugin::PluginRegistry<ApprovalChannel> registry;
  // The factory holds the test's terminal, so a channel built from the config entry prompts on
  // `term_`.
  registry.register_plugin(std::make_shared<TerminalChannelFactory>(term_.shared()));
  auto built = registry.build_section({entry("terminal", "ops")});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ((*built)[0].name, "ops");
  run([&]() -> asio::awaitable<void> {
    auto running = co_await (*built)[0].instance->start(bus_);
    EXPECT_TRUE(running.has_value());
    auto answers =
        bus_->subscribe_where([](const Event& e) { return e.kind.is<events::ApprovalGranted>(); });
    // These names differ from "ops" by case or by a blank, or are the channel's type. They go out
    // before the real request, so if one were accepted its banner would spoil the exact screen
    // comparison below.
    for (const char* other : {"OPS", "ops ", " ops", "terminal"}) {
      (void)co_await bus_->publish(approval_request(std::string("id-") + other, other));
    }
    const Event asked = approval_request("id-ops", "ops", "pipeline-p-1:step:s");
    (void)co_await bus_->publish(asked);
    EXPECT_EQ(co_await screen_after_banners(1),
              "\n--- approval required ----------------------------\n  run make\n"
              "  approve? [y/N]: ");
    term_.type("y\n");
    auto answer = co_await answers.recv_for(2s);
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      const Event& granted = **answer;
      // The decider "terminal:ops" joins the channel type and the entry's name, which tells apart
      // two terminal entries with different names.
      EXPECT_EQ(granted.kind, events::EventKind(events::ApprovalGranted{
                                  "id-ops", "pipeline-p-1:step:s", "terminal:ops", std::nullopt}));
      EXPECT_EQ(granted.stream_id, "pipeline-p-1:step:s");
      EXPECT_EQ(granted.correlation_id, asked.correlation_id);
      EXPECT_EQ(granted.causation_id, std::nullopt);
      EXPECT_EQ(granted.source, "approval_channel");
    }
    // The earlier output is already consumed, so after this pause a stray prompt would be the sole
    // thing the next screen read could return.
    co_await pause(50ms);
    EXPECT_EQ(term_.screen(), "");  // no other request was prompted
    co_await std::move(*running).shutdown();
  }());
}

// An approval and an ask on the same terminal: the second banner comes only
// after the first answer is published, whichever channel objects ask.
TEST_F(TerminalChannelTest, OnePromptAtATimeAcrossApprovalAndReasoning) {
  run([&]() -> asio::awaitable<void> {
    // The two channel objects have the terminal and the bus in common, nothing else, so the rule
    // of one prompt at a time cannot rest on state inside a single channel object.
    auto approvals = co_await TerminalChannel::create(term_.shared())->start(bus_);
    auto reasoning = co_await TerminalChannel::create(term_.shared())->start_reasoning(bus_);
    auto answers = bus_->subscribe_where([](const Event& e) {
      return e.kind.is<events::ApprovalGranted>() || e.kind.is<events::ReasoningAnswered>();
    });
    (void)co_await bus_->publish(approval_request("a-1", "terminal"));
    (void)co_await bus_->publish(reasoning_request("r-1", "terminal"));
    co_await screen_after_banners(1);
    // Gives a second banner that wrongly comes too early the time to show up before its absence is
    // checked.
    co_await pause(100ms);
    screen_ += term_.screen();
    EXPECT_EQ(screen_.find("reasoning requested"), std::string::npos) << screen_;
    term_.type("y\n");
    auto first = co_await answers.recv_for(2s);
    // The gtest ASSERT macros leave with a plain `return`, which a coroutine may not contain, so a
    // coroutine needs its own form of assertion.
    KAVO_CO_ASSERT(first.has_value());
    EXPECT_TRUE((*first)->kind.is<events::ApprovalGranted>());
    EXPECT_NE((co_await screen_after_banners(2)).find("reasoning requested"), std::string::npos);
    term_.type("  main \r\n");
    auto second = co_await answers.recv_for(2s);
    KAVO_CO_ASSERT(second.has_value());
    // The carriage return and line feed are removed but the blanks stay, so "  main \r\n" is
    // recorded as "  main ". The last field is false for a typed answer and true for the one given
    // on closed input.
    EXPECT_EQ((*second)->kind, events::EventKind(events::ReasoningAnswered{
                                   "r-1", "pipeline-p-1", "  main ", "terminal:terminal", false}));
    EXPECT_EQ((*second)->source, "reasoning_channel");
    co_await std::move(*approvals).shutdown();
    co_await std::move(reasoning).shutdown();
  }());
}

// Shutdown ends the channel's loop at once; a prompt already on the terminal
// stays and is still answered. Closed input then answers "no answer".
TEST_F(TerminalChannelTest, ShutdownLeavesAWaitingPromptAndClosedInputGivesNoAnswer) {
  run([&]() -> asio::awaitable<void> {
    auto reasoning = co_await TerminalChannel::create(term_.shared())->start_reasoning(bus_);
    auto answers = bus_->subscribe_where(
        [](const Event& e) { return e.kind.is<events::ReasoningAnswered>(); });
    (void)co_await bus_->publish(reasoning_request("r-1", "terminal"));
    (void)co_await bus_->publish(reasoning_request("r-2", "mcp_reasoning"));
    // Shutdown must come after r-1 is on the screen; before that there would be no waiting prompt
    // for it to leave behind.
    co_await screen_after_banners(1);
    co_await std::move(reasoning).shutdown();
    (void)co_await bus_->publish(reasoning_request("r-3", "terminal"));
    // Closing the input ends the read that r-1's prompt is still waiting in.
    term_.close_input();
    auto answer = co_await answers.recv_for(2s);
    KAVO_CO_ASSERT(answer.has_value());
    EXPECT_EQ((*answer)->kind,
              events::EventKind(events::ReasoningAnswered{
                  "r-1", "pipeline-p-1", "no answer (stdin closed)", "terminal:terminal", true}));
    auto more = co_await answers.recv_for(100ms);
    EXPECT_FALSE(more.has_value());  // r-2 is another channel's, r-3 came after shutdown
  }());
}

// A person's answer while another process keeps the log locked waits for the
// lock and then counts; one the log refuses for good is told on the terminal,
// where it was typed. Both channels, approval and reasoning.
TEST_F(TerminalChannelTest, AnAnswerWaitsForALockedLogOrItsLossIsShownToThePerson) {
  using events::store::StoreError;
  using events::store::testing::RefusingLog;
  // `times` is how many appends of the answer are refused before one goes through; kForever means
  // none ever does.
  struct Case {
    const char* name;
    bool reasoning;
    StoreError error;
    int times;
  };
  const std::vector<Case> cases{
      {"approval, busy", false, RefusingLog::busy(), 3},
      {"reasoning, busy", true, RefusingLog::busy(), 3},
      {"approval, refused", false, StoreError::connection("disk I/O error"), RefusingLog::kForever},
      {"reasoning, refused", true, StoreError::connection("disk I/O error"), RefusingLog::kForever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest sets the fixture up once per test, so each case renews it by hand. `screen_` belongs
    // to this class and is cleared separately, or an earlier case's text would satisfy the
    // searches below.
    TearDown();
    SetUp();
    screen_.clear();
    // The log refuses this one event type, so the request itself is still stored and reaches the
    // channel.
    const std::string kind = c.reasoning ? "ReasoningAnswered" : "ApprovalGranted";
    auto refusing =
        std::make_shared<RefusingLog>(store_, std::set<std::string>{kind}, c.error, c.times);
    // The bus has to be replaced before the subscription and the channel are made, since both must
    // use the one that writes to the refusing log.
    bus_ = std::make_shared<events::EventBus>(refusing);
    const bool lost = c.times == RefusingLog::kForever;
    run([&]() -> asio::awaitable<void> {
      auto answers =
          bus_->subscribe_where([&kind](const Event& e) { return e.kind.type_name() == kind; });
      auto channel = TerminalChannel::create(term_.shared());
      // start gives an expected and start_reasoning the running channel itself; value() brings
      // both branches to the same type.
      auto running = c.reasoning ? co_await channel->start_reasoning(bus_)
                                 : (co_await channel->start(bus_)).value();
      (void)co_await bus_->publish(c.reasoning ? reasoning_request("r-1", "terminal")
                                               : approval_request("a-1", "terminal"));
      co_await screen_after_banners(1);
      term_.type(c.reasoning ? "main\n" : "y\n");
      if (!lost) {
        EXPECT_TRUE((co_await answers.recv_for(5s)).has_value());
        // Three refusals and the append that succeeds make four tries.
        EXPECT_EQ(refusing->tries(kind), c.times + 1);
      }
      // Runs in the lost cases alone and stops once the message shows, or after about 5 s.
      for (int i = 0; i < 500 && lost && screen_.find("not recorded") == std::string::npos; ++i) {
        screen_ += term_.screen();
        co_await pause(10ms);
      }
      co_await std::move(running).shutdown();
    }());
    std::size_t recorded = 0;
    // The comparison adds 1 for each event of the answer's type, so a retry that stored the answer
    // twice would give 2 and fail.
    for (const auto& event : log()) recorded += event.kind.type_name() == kind;
    if (!lost) {
      EXPECT_EQ(recorded, 1u);
      EXPECT_EQ(screen_.find("not recorded"), std::string::npos) << screen_;
      continue;
    }
    EXPECT_EQ(recorded, 0u);
    EXPECT_NE(screen_.find("  kavo: could not record " + kind +
                           " on stream 'pipeline-p-1': disk I/O error; your answer is not "
                           "recorded\n"),
              std::string::npos)
        << screen_;
  }
}

}  // namespace
}  // namespace kavo::approval
